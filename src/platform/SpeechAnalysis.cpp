/*
 * Names a transcriber module by its kind and joins a result's text runs into one string.
 */
#include "platform/SpeechAnalysis.h"

namespace vk {

const char* transcriberTypeName(TranscriberKind kind) {
  return kind == TranscriberKind::dictation ? "DictationTranscriber" : "SpeechTranscriber";
}

std::string AttributedText::characters() const {
  std::string all;
  for (const auto& run : runs) all += run.text;
  return all;
}

}  // namespace vk
