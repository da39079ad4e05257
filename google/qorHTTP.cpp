#include "google/qorHTTP.h"
