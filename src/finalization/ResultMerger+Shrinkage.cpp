/*
 * Judges whether incoming text has lost part of the committed text, using trimmed character counts
 * and lower-cased words. The counts are filled in even when the verdict is skipped. The length
 * test runs before the prefix test, so text failing both is reported as length shrinkage.
 */
#include "finalization/ResultMerger.h"

#include "finalization/PolicyTextHelpers.h"
#include "platform/Unicode.h"

namespace vk {

const char* shrinkageTrigger(ShrinkageKind kind) {
  return kind == ShrinkageKind::length ? "LENGTH_SHRINKAGE" : "PREFIX_SHRINKAGE";
}

namespace ResultMerger {

ShrinkageCheckResult detectShrinkage(std::string_view committed, std::string_view incoming, bool skip) {
  const std::string c = unicode::trimmed(committed);
  const std::string i = unicode::trimmed(incoming);
  const std::vector<std::string> committedWords = shrinkageWords(c);
  const std::vector<std::string> incomingWords = shrinkageWords(i);

  ShrinkageCheckResult result;
  result.committedCharacterCount = static_cast<long>(unicode::graphemeCount(c));
  result.incomingCharacterCount = static_cast<long>(unicode::graphemeCount(i));
  result.committedWordCount = static_cast<long>(committedWords.size());
  result.incomingWordCount = static_cast<long>(incomingWords.size());
  // Negative when the incoming text has more words, which is why the sizes were cast to signed
  // first.
  result.droppedTailWords = result.committedWordCount - result.incomingWordCount;
  if (skip || c.empty()) return result;

  // A finished sentence that is mostly still there was rephrased, not cut.
  const bool isProtected = policytext::endsSentence(c) && static_cast<double>(result.incomingCharacterCount) >=
                                                              0.7 * static_cast<double>(result.committedCharacterCount);
  auto found = [&result](ShrinkageKind kind) {
    result.isShrinkage = true;
    result.kind = kind;
    return result;
  };
  // Integer division rounds down: against 9 committed characters, 3 count as shrinkage and 4 do
  // not.
  if (result.incomingCharacterCount < result.committedCharacterCount / 2) return found(ShrinkageKind::length);
  // The size comparison must precede std::equal, which reads as many committed words as there are
  // incoming ones. Ten words cut to their first seven trigger this; cut to eight they do not.
  if (!isProtected && !incomingWords.empty() && incomingWords.size() < committedWords.size() &&
      std::equal(incomingWords.begin(), incomingWords.end(), committedWords.begin()) && result.droppedTailWords >= 3)
    return found(ShrinkageKind::prefix);
  return result;
}

}  // namespace ResultMerger
}  // namespace vk
