// Shared support code.
#include "support/error.h"
