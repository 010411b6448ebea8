// (being written)
#include "client/client.h"
