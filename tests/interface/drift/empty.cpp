// The drift test checks a description; this library has nothing else.
