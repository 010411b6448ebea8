// (being written)
#include "server/server.h"
