#pragma once

#include <gtest/gtest.h>

#include <string>

// Runs f and returns what it printed on standard output.
template <typename F>
std::string printed(F f)
{
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}
