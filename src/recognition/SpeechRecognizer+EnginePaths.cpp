#include <memory>

#include "core/Log.h"
#include "recognition/SpeechRecognizer.h"

// One engine path per engine kind (Local AI's is in +LocalAI, Dual's in dual/).

namespace vk {


// The classic recogniser.
class SpeechRecognizer::ClassicPath final : public EnginePath {
 public:
  ClassicPath(SpeechRecognizer& recognizer, uint64_t session) : r_(recognizer), session_(session) {}
  void start() override { r_.startClassicSession(session_); }
  void stop() override { r_.stopClassicEngine(session_); }

 private:
  SpeechRecognizer& r_;
  const uint64_t session_;
};

// Dictation and SpeechTranscriber.
class SpeechRecognizer::SpeechAnalyzerPath final : public EnginePath {
 public:
  SpeechAnalyzerPath(SpeechRecognizer& recognizer, uint64_t session) : r_(recognizer), session_(session) {}
  void start() override {
    if (r_.analyzerReady_)
      r_.startSpeechAnalyzerSession(session_);
    else
      r_.startSpeechAnalyzerColdStart(session_);
  }
  void stop() override {
    const RecognitionSession* s = r_.current(session_);
    if (s && s->runsClassicFallback)
      r_.stopClassicEngine(session_);
    else
      r_.stopSpeechAnalyzerEngine(session_);
  }
  AnalyzerStream* analyzerStream() override { return &analyzer_; }

 private:
  SpeechRecognizer& r_;
  const uint64_t session_;
  AnalyzerStream analyzer_;
};

std::shared_ptr<EnginePath> SpeechRecognizer::makeEnginePath(uint64_t session, const std::shared_ptr<SessionTapSink>& sink) {
  switch (engine_) {
    case SpeechEngine::classic: return std::make_unique<ClassicPath>(*this, session);
    case SpeechEngine::dual: return makeDualPath(session, sink);
    case SpeechEngine::dictation:
    case SpeechEngine::speechTranscriber: return std::make_unique<SpeechAnalyzerPath>(*this, session);
    case SpeechEngine::parakeetTDT: return makeLocalAIPath(session);
  }
  return std::make_unique<ClassicPath>(*this, session);
}

}  // namespace vk
