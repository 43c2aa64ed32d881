#pragma once

#include <memory>

#include "finalization/FinalOutputProofreader.h"
#include "insertion/IBusTextInsertionBridge.h"
#include "insertion/TextInserter.h"
#include "textprocessing/AppProfileStore.h"
#include "textprocessing/CorrectionDetector.h"
#include "textprocessing/CustomLanguageModelManager.h"
#include "textprocessing/SessionStore.h"
#include "textprocessing/SnippetStore.h"
#include "textprocessing/VocabularyStore.h"

namespace vk {

struct SpeechRecognizerServices;
struct SpeechRecognizerNeighbours;

// What the recogniser works with but does not make: the four stores, the
// correction detector, the custom language model manager, the proofreader,
// the text inserter and the input-method bridge. The coordinator makes them
// when it builds the tree and keeps them; the recogniser gets `neighbours()`.
// The inserter and the bridge may be none.
struct SpeechRecognizerParts {
  std::shared_ptr<TextInserter> textInserter;
  std::shared_ptr<IBusTextInsertionBridge> inputMethodBridge;
  std::shared_ptr<VocabularyStore> vocabularyStore;
  std::shared_ptr<CustomLanguageModelManager> languageModelManager;
  std::shared_ptr<SnippetStore> snippetStore;
  std::shared_ptr<SessionStore> sessionStore;
  std::shared_ptr<CorrectionDetector> correctionDetector;
  std::shared_ptr<AppProfileStore> appProfileStore;
  std::shared_ptr<FinalOutputProofreader> finalOutputProofreader;

  // The same objects as the recogniser holds them.
  SpeechRecognizerNeighbours neighbours() const;
};

// The parts over the services' folders, queues, defaults and pasteboard; the
// inserter and the bridge from the services' factories. With
// `StoreLoad::inBackground` the stores start empty and read their files on
// the services' task runner, so a large file does not hold up the start.
SpeechRecognizerParts makeSpeechRecognizerParts(const SpeechRecognizerServices& services,
                                                StoreLoad storeLoad = StoreLoad::now);

}  // namespace vk
