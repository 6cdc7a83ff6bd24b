#include <gtest/gtest.h>
TEST(HqServer, Placeholder) {}
