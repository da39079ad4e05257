#include <gtest/gtest.h>

#include "http/qorHTTP2_Classes.h"
