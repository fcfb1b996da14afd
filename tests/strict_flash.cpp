// Every flash part of the test suite is strict: a program that would need
// to set a bit, or an erase that is not whole blocks, fails the running
// test with the address, unless the test permitted it on that part.
#include <gtest/gtest.h>

#include "platform/flash.h"

namespace {

const bool kInstalled = [] {
  platform::FlashDevice::SetViolationHandler([](const platform::FlashViolation &violation) {
    ADD_FAILURE() << "flash: " << violation.Describe();
  });
  return true;
}();

}  // namespace
