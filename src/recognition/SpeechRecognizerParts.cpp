/*
 * Builds the objects the recogniser works with over one set of services and returns them as a
 * bundle of shared pointers. The stores are constructed first and, for a background load, set
 * reading afterwards. The bundle and the neighbours taken from it point at the same objects, so
 * both sides share ownership.
 */
#include "recognition/SpeechRecognizerParts.h"

#include "finalization/FoundationModelProofreader.h"
#include "recognition/SpeechRecognizer.h"

namespace vk {

SpeechRecognizerParts makeSpeechRecognizerParts(const SpeechRecognizerServices& s, StoreLoad storeLoad) {
  const auto& folder = s.folders->applicationSupport();
  const double debounce = VocabularyStore::defaultPersistDebounce;
  SpeechRecognizerParts parts;
  // An unset factory leaves its pointer null, so users of the parts have to test the inserter and
  // the bridge.
  if (s.makeTextInserter) parts.textInserter = s.makeTextInserter();
  if (s.makeInputMethodBridge) parts.inputMethodBridge = s.makeInputMethodBridge();
  parts.vocabularyStore = std::make_shared<VocabularyStore>(folder, s.diskWriteQueue, s.clock, debounce, storeLoad);
  parts.languageModelManager = std::make_shared<CustomLanguageModelManager>(
      s.languageModelBuilder, CustomLanguageModelManager::defaultModelDir(*s.folders));
  parts.snippetStore = std::make_shared<SnippetStore>(folder, s.diskWriteQueue, s.clock, debounce, storeLoad);
  parts.sessionStore = std::make_shared<SessionStore>(folder, s.diskWriteQueue, s.clock, debounce, storeLoad);
  parts.correctionDetector = std::make_shared<CorrectionDetector>(s.mainQueue, s.pasteboard, s.clock);
  parts.appProfileStore =
      std::make_shared<AppProfileStore>(folder, s.diskWriteQueue, s.clock, s.defaults, debounce, storeLoad);
  // The loaders take the shared pointers made above, so this has to follow the construction. Any
  // other load mode starts no task here.
  if (storeLoad == StoreLoad::inBackground) {
    VocabularyStore::loadInBackground(parts.vocabularyStore, *s.tasks, s.mainQueue);
    SnippetStore::loadInBackground(parts.snippetStore, *s.tasks, s.mainQueue);
    SessionStore::loadInBackground(parts.sessionStore, *s.tasks, s.mainQueue);
    AppProfileStore::loadInBackground(parts.appProfileStore, *s.tasks, s.mainQueue);
  }
  parts.finalOutputProofreader =
      FinalOutputProofreader::create(s.defaults, std::make_shared<FoundationModelProofreader>(s.languageModel),
                                     *s.queues, s.mainQueue, s.clock);
  return parts;
}

SpeechRecognizerNeighbours SpeechRecognizerParts::neighbours() const {
  // Values are matched by position, so this order has to follow the returned type's declaration.
  return {textInserter,       inputMethodBridge,  vocabularyStore, languageModelManager,  snippetStore,
          sessionStore,       correctionDetector, appProfileStore, finalOutputProofreader};
}

}  // namespace vk
