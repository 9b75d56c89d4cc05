/*
 * Gets the facts about an OpenGL context from one of two JSON sources. A machine fact, when found,
 * settles the answer and no process is started; otherwise the helper runs under the caller's time
 * limit and the first line of its output is parsed. On both routes a missing or non-text key gives
 * an empty string, while anything but a JSON object gives an empty optional.
 */
#include "platform/opengl_context.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/bounded_process.h"
#include "platform/machine_fact.h"
#include "platform/trusted_files.h"

namespace platform {
namespace {

std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<OpenGlContextFacts> FactsFromMachineJson(const nlohmann::json& given) {
  if (!given.is_object()) return std::nullopt;
  OpenGlContextFacts facts;
  facts.vendor = Text(given, "vendor");
  facts.renderer = Text(given, "renderer");
  facts.version = Text(given, "version");
  int major = 0, minor = 0;
  // Both numbers must convert: "4.1" gives (4, 1), while "4" converts only one and a null reads as
  // empty text, so those leave core_version empty.
  if (std::sscanf(Text(given, "core_version").c_str(), "%d.%d", &major, &minor) == 2) {
    facts.core_version = std::make_pair(major, minor);
  }
  return facts;
}

}  // namespace

std::optional<OpenGlContextFacts> ParseOpenGlProbeAnswer(const std::string& line) {
  // With exceptions off, malformed text yields a discarded value, which is not an object, so the
  // next test rejects it too.
  const auto answer = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_object()) return std::nullopt;
  OpenGlContextFacts facts;
  facts.vendor = Text(answer, "vendor");
  facts.renderer = Text(answer, "renderer");
  facts.version = Text(answer, "version");
  const auto major = answer.find("core_major");
  const auto minor = answer.find("core_minor");
  if (major != answer.end() && minor != answer.end() && major->is_number_integer() &&
      minor->is_number_integer()) {
    facts.core_version = std::make_pair(major->get<int>(), minor->get<int>());
  }
  return facts;
}

std::optional<OpenGlContextFacts> ProbeOpenGlContext(std::chrono::milliseconds timeout) {
  if (const MachineFact given = FindMachineFact({"opengl"})) return FactsFromMachineJson(*given);
  const auto helper = HelperProgram(kOpenGlProbeProgram);
  if (!helper) return std::nullopt;
  BoundedRunOptions options;
  options.timeout = timeout;
  options.capture_output = true;
  const BoundedRun run = RunBoundedProcess(*helper, {}, options);
  if (!run.started || run.timed_out || run.exit_code != 0) return std::nullopt;
  // Without a newline find returns npos, and substr then takes the whole output.
  return ParseOpenGlProbeAnswer(run.output.substr(0, run.output.find('\n')));
}

}  // namespace platform
