#include "plain_usage.h"

#include "Tools.h"

int Usage() { return Tools().Usage(); }
