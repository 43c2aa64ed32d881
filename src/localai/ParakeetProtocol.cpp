/*
 * Builds the JSON lines sent to the child process, sorts the lines it sends back on its output and
 * error streams, and encodes samples as a WAV file in memory. Incoming lines go through one
 * depth-limited parse and end as a value, while text meant for logs and errors is cut and made
 * valid UTF-8 by forDisplay. Nothing is kept between calls: matching a reply to its request rests
 * on the id the caller passes in.
 */
#include "localai/ParakeetProtocol.h"

#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/BoundedJson.h"
#include "platform/Unicode.h"

namespace vk::parakeet_protocol {

namespace {

// The child's lines are flat objects; nothing of ours nests deeper.
constexpr size_t maxReplyDepth = 8;
constexpr size_t maxDisplayBytes = 4096;
// Keeps the 32-bit RIFF size, 36 plus the data bytes, from wrapping: at this limit it is
// 4294967287, still below 2^32.
constexpr uint64_t maxWavDataBytes = 4294967251ULL;  // 2^32 - 1 - 44

std::optional<nlohmann::json> parse(std::string_view line, std::string* error = nullptr) {
  return parseBoundedJson(line, error, maxReplyDepth);
}

std::string clean(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\r')
      out += " | ";
    else
      out += c;
  }
  return unicode::trimmed(out);
}

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

}  // namespace

std::string modelLine(const std::string& modelName) {
  // Invalid UTF-8 would make dump throw by default; the replace handler substitutes U+FFFD
  // instead. Line breaks inside strings are escaped, so the one added here is the only one.
  return nlohmann::json{{"model", modelName}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string requestLine(uint64_t id, const std::string& audioPath) {
  nlohmann::json request{{"id", id}, {"audio_path", audioPath}};
  return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool isReadyLine(std::string_view line) {
  auto json = parse(line);
  if (!json || !json->is_object()) return false;
  auto it = json->find("status");
  return it != json->end() && it->is_string() && it->get<std::string>() == "ready";
}

Reply parseReply(std::string_view line, uint64_t expectedId) {
  std::string error;
  auto json = parse(line, &error);
  if (!json) return {Reply::Kind::malformed, forDisplay(error), 0};
  if (!json->is_object()) return {Reply::Kind::unexpected, forDisplay(line), 0};
  auto id = json->find("id");
  // An id of -1, 1.0 or "1" is no unsigned integer and makes the line unexpected.
  if (id == json->end() || !id->is_number_unsigned()) return {Reply::Kind::unexpected, forDisplay(line), 0};
  const uint64_t replyId = id->get<uint64_t>();
  // Checked before text and error, so a late failure of request 4 cannot end the wait for request
  // 5.
  if (replyId != expectedId) return {Reply::Kind::stale, {}, replyId};
  auto text = json->find("text");
  if (text != json->end() && text->is_string())
    return {Reply::Kind::text, unicode::trimmed(unicode::sanitizeUtf8(text->get<std::string>())), replyId};
  auto message = json->find("error");
  if (message != json->end() && message->is_string())
    return {Reply::Kind::error, forDisplay(message->get<std::string>()), replyId};
  return {Reply::Kind::unexpected, forDisplay(line), replyId};
}

std::string classifyStderrLine(std::string_view raw) {
  std::string line = unicode::trimmed(unicode::sanitizeUtf8(raw));
  if (line.empty()) return {};
  if (auto json = parse(line); json && json->is_object()) {
    auto warning = json->find("warning");
    if (warning != json->end() && warning->is_string()) return "python warning: " + forDisplay(clean(warning->get<std::string>()));
    auto error = json->find("error");
    if (error != json->end() && error->is_string()) return "python error: " + forDisplay(clean(error->get<std::string>()));
  }
  return "python stderr: " + forDisplay(line);
}

int16_t pcmSample(float value) {
  if (std::isnan(value) || value >= 1.0f) return 32767;
  // Negative full scale is -32767, so -32768 never occurs; 0.5 scales to 16383.5 and rounds away
  // from zero to 16384.
  const double scaled = std::max(static_cast<double>(value), -1.0) * 32767.0;
  return static_cast<int16_t>(std::lround(scaled));
}

bool wavFits(size_t sampleCount) { return static_cast<uint64_t>(sampleCount) * 2 <= maxWavDataBytes; }

std::optional<std::string> encodeWav(std::span<const float> samples) {
  if (!wavFits(samples.size())) return std::nullopt;
  const uint64_t dataBytes = static_cast<uint64_t>(samples.size()) * 2;
  std::string out;
  out.reserve(44 + dataBytes);
  out += "RIFF";
  // The RIFF size leaves out the file's first 8 bytes: 44 - 8 + data, so 16000 samples give 36 +
  // 32000 = 32036.
  put32(out, static_cast<uint32_t>(36 + dataBytes));
  out += "WAVE";
  out += "fmt ";
  put32(out, 16);
  put16(out, 1);
  put16(out, 1);
  put32(out, 16000);
  put32(out, 32000);
  put16(out, 2);
  put16(out, 16);
  out += "data";
  put32(out, static_cast<uint32_t>(dataBytes));
  for (float s : samples) put16(out, static_cast<uint16_t>(pcmSample(s)));
  return out;
}

std::string childPath(const std::optional<std::string>& path) {
  std::string value = path && !path->empty() ? *path : std::string("/usr/bin:/bin:/usr/sbin:/sbin");
  std::vector<std::string> missing;
  for (const char* dir : {"/usr/local/bin", "/usr/bin"})
    if (value.find(dir) == std::string::npos) missing.push_back(dir);
  // With no PATH set, only /usr/local/bin is missing from the default and goes to its end, after
  // the system folders.
  for (const auto& dir : missing) value += ":" + dir;
  return value;
}

std::string forDisplay(std::string_view line) {
  // Cutting comes before sanitizing because the byte limit can split a multi-byte character.
  std::string text = unicode::sanitizeUtf8(line.substr(0, std::min(line.size(), maxDisplayBytes)));
  if (line.size() > maxDisplayBytes) text += "…";
  return text;
}

}  // namespace vk::parakeet_protocol
