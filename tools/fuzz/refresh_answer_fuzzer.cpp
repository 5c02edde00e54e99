// Arbitrary bytes as a refresh answer and as a pushed message: reading them may fail, never
// crash.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "mainApp/refresh_answer.hpp"
#include "mq/zmq.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    const auto answer = agent::mainApp::read_refresh_answer(bytes);
    if (answer.command_list) {
      for (const auto& command : *answer.command_list) {
        try {
          agent::mainApp::command_target_required(command);
        } catch (const std::exception&) {
        }
      }
    }
  } catch (const std::exception&) {
  }
  try {
    agent::mq::Deczntvstr(bytes);
  } catch (const std::exception&) {
  }
  return 0;
}
