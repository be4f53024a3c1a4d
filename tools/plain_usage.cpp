/*
 * Builds a temporary Tools object per call, destroyed once its result is returned.
 */
#include <msgkit/tools/plain_usage.h>

#include <msgkit/tools/Tools.h>

int Usage() { return Tools().Usage(); }
