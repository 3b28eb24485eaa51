#include <gtest/gtest.h>

#include "wire/styx.h"

TEST(MessageGolden, Placeholder) {}
