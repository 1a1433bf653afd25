#include "utility_t.h"
