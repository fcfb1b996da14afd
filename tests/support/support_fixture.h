// Fixture for the support library's tests over the fake tables: the driver
// state is put back to its load-time image and the library bound afresh
// around every test.
#pragma once

#include <gtest/gtest.h>

#include "platform/driver_image.h"
#include "tests/support/fake_tables.h"

class SupportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ReloadDriverImage();
    fake::Reset();
  }
  void TearDown() override { platform::ReloadDriverImage(); }

  // Starts the library; a test changes fake::Current() before this.
  void Start() { ASSERT_EQ(fake::Start(), EFI_SUCCESS); }
  fake::Tables &Fake() { return fake::Current(); }
};
