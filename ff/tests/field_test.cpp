#include <gtest/gtest.h>

#include "ff/element.hpp"

namespace g16::ff {
namespace {

TEST(Element, OneRoundTrips) {
  Element one;
  one.SetBigInt(mpz_class(1));
  EXPECT_EQ(one.v, FieldConstants<ScalarFieldTag>::rOne);
  EXPECT_EQ(one.String(), "1");
}

}  // namespace
}  // namespace g16::ff
