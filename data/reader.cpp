#include "data/reader.h"
// Implemented with the foundation issue.
