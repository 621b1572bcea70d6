#include "support/base64.h"

#include <gtest/gtest.h>

namespace roomcast {
namespace {

TEST(Base64, Encodes) {
  struct Case {
    std::string in;
    std::string padded;
    std::string unpadded;
  };
  // The published examples, and bytes that use the alphabet's two last digits.
  const Case cases[] = {{"", "", ""},
                        {"f", "Zg==", "Zg"},
                        {"fo", "Zm8=", "Zm8"},
                        {"foo", "Zm9v", "Zm9v"},
                        {"foob", "Zm9vYg==", "Zm9vYg"},
                        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
                        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
                        {std::string("\0\xff\xfe", 3), "AP/+", "AP/+"},
                        {"\xfb\xff", "+/8=", "+/8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64(c.in), c.padded) << c.padded;
    EXPECT_EQ(base64Unpadded(c.in), c.unpadded) << c.padded;
    EXPECT_EQ(decodeBase64(c.padded, Base64Padding::required), c.in) << c.padded;
    EXPECT_EQ(decodeBase64(c.unpadded, Base64Padding::forbidden), c.in) << c.padded;
    EXPECT_EQ(decodeBase64(c.padded, Base64Padding::optional), c.in) << c.padded;
    EXPECT_EQ(decodeBase64(c.unpadded, Base64Padding::optional), c.in) << c.padded;
  }
}

TEST(Base64, DecodingIsStrict) {
  struct Case {
    const char* name;
    std::string text;
    Base64Padding padding;
  };
  const Case cases[] = {
      {"padding where it is forbidden", "Zg==", Base64Padding::forbidden},
      {"no padding where it is required", "Zg", Base64Padding::required},
      {"one character too few for a byte", "Z", Base64Padding::optional},
      {"five characters", "Zm9vY", Base64Padding::optional},
      {"three pads", "Z===", Base64Padding::optional},
      {"a pad too many", "Zg===", Base64Padding::optional},
      {"a pad too few", "Zg=", Base64Padding::required},
      {"a full group padded", "Zm9v====", Base64Padding::optional},
      {"padding inside", "Zg==Zg==", Base64Padding::required},
      {"white space", "Zm9v Zg", Base64Padding::optional},
      {"a line break at the end", "Zm9v\n", Base64Padding::optional},
      {"the URL-safe alphabet", "-_8", Base64Padding::optional},
      {"a NUL", std::string("Zm\0v", 4), Base64Padding::optional},
      {"bits left over", "Zh", Base64Padding::optional},
      {"bits left over, padded", "Zm9=", Base64Padding::optional},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeBase64(c.text, c.padding), std::nullopt) << c.name;
}

}  // namespace
}  // namespace roomcast
