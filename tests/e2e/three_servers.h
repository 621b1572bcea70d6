// A suite's three real IRC servers on free loopback ports: ngIRCd, and
// InspIRCd 3 with and without echo-message, started once for the suite and
// stopped after it. Missing programs skip the suite, and fail it under CI.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/inspircd.h"
#include "tests/e2e/ngircd.h"
#include "tests/e2e/process.h"

namespace roomcast::test {

class ThreeIrcServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string ngircd = findNgircd();
    const std::string inspircd = findInspircd();
    if (ngircd.empty() || inspircd.empty()) {
      missing_ = "ngircd or inspircd is not installed (make deps installs them)";
      return;
    }
    ngircd_ = new Ngircd(ngircd);
    plain_ = new Inspircd(inspircd);
    echoing_ = new Inspircd(inspircd, {.echoMessage = true});
  }
  static void TearDownTestSuite() {
    delete ngircd_;
    delete plain_;
    delete echoing_;
    ngircd_ = nullptr;
    plain_ = nullptr;
    echoing_ = nullptr;
  }
  void SetUp() override {
    if (!missing_.empty()) {
      if (underCi()) FAIL() << missing_;
      GTEST_SKIP() << missing_;
    }
    ASSERT_TRUE(ngircd_->ready()) << "ngircd did not start";
    ASSERT_TRUE(plain_->ready()) << plain_->problem();
    ASSERT_TRUE(echoing_->ready()) << echoing_->problem();
  }

  static inline Ngircd* ngircd_ = nullptr;
  static inline Inspircd* plain_ = nullptr;
  static inline Inspircd* echoing_ = nullptr;
  static inline std::string missing_;
};

}  // namespace roomcast::test
