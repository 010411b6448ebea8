// (being written)
#include "json/writer.h"
