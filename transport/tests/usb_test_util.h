// Helpers shared by the USBConnection tests over the fake bus.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/vireo.h"
#include "transport/tests/usb_fake_backend.h"
#include "transport/usb_connection.h"

constexpr uint16_t kVendor = 0x1209;
constexpr uint16_t kProduct = 0x0001;

inline std::unique_ptr<USBConnection> connectionOn(const std::shared_ptr<FakeBus>& bus) {
  return std::make_unique<USBConnection>(std::make_unique<FakeBackend>(bus));
}

// The message of the vireo::Error that f throws, or a note that none came.
template <class F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const vireo::Error& e) {
    return e.message();
  }
  return "(nothing thrown)";
}

// A Styx-framed message of length bytes: the size prefix, then counting bytes.
inline std::string framed(uint32_t length) {
  std::string message(length, '\0');
  for (uint32_t i = 4; i < length; ++i) message[i] = static_cast<char>('a' + i % 26);
  for (int i = 0; i < 4; ++i) message[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return message;
}

inline std::string filler(size_t n) { return std::string(n, '\x01'); }
