#include "platform/linux/PocketsphinxDecoder.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "platform/NumberFormat.h"
#include "platform/SystemError.h"
#include "platform/Unicode.h"

namespace vk::linux_backend {

namespace {

constexpr const char* errorDomain = "pocketsphinx";
constexpr const char* plainSearch = "plain";
constexpr const char* biasedSearch = "biased";
// The most the hot words together take in the interpolated model; each one's
// share is bounded by what the general model thinks of it (hotWordShares).
constexpr float hotWordWeight = 0.05f;
// The n-best list repeats readings that differ only in pronunciation or
// silences; how far to walk it per alternative wanted.
constexpr size_t nbestEntriesPerAlternative = 16;

// The phones of the en-us acoustic model, silence aside.
constexpr std::array<std::string_view, 39> decoderPhones = {
    "AA", "AE", "AH", "AO", "AW", "AY", "B",  "CH", "D",  "DH", "EH", "ER", "EY", "F",  "G",  "HH", "IH", "IY", "JH", "K",
    "L",  "M",  "N",  "NG", "OW", "OY", "P",  "R",  "S",  "SH", "T",  "TH", "UH", "UW", "V",  "W",  "Y",  "Z",  "ZH"};

// The user's spelling of the words we added to the dictionary.
using Spellings = std::map<std::string, std::string, std::less<>>;

std::string spelled(std::string word, const Spellings& spellings) {
  auto it = spellings.find(word);
  return it == spellings.end() ? word : it->second;
}

std::vector<std::string> splitWords(std::string_view text, const Spellings& spellings) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) {
      if (auto word = dictionaryWord(text.substr(start, end - start))) words.push_back(spelled(std::move(*word), spellings));
    }
    start = end + 1;
  }
  return words;
}

// A vocabulary word the dictionary can take: one lower-case token of known phones.
bool isAddable(const WordPronunciation& w) {
  if (w.word.empty() || w.word.find_first_of(" \t\n") != std::string::npos || w.phones.empty()) return false;
  size_t start = 0;
  while (start < w.phones.size()) {
    size_t end = w.phones.find(' ', start);
    if (end == std::string::npos) end = w.phones.size();
    if (!isDecoderPhone(std::string_view(w.phones).substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) {
    if (!text.empty()) text += ' ';
    text += w;
  }
  return text;
}

// A language model read from text in memory: the reader wants a path, and a
// memory file gives it one without a file on disk.
ngram_model_t* readArpa(cmd_ln_t* config, logmath_t* logmath, const std::string& arpa) {
  const int fd = memfd_create("vantrel-kesto-hot-words", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  size_t written = 0;
  while (written < arpa.size()) {
    const ssize_t n = ::write(fd, arpa.data() + written, arpa.size() - written);
    if (n <= 0) {
      ::close(fd);
      return nullptr;
    }
    written += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  ngram_model_t* model = ngram_model_read(config, path.c_str(), NGRAM_ARPA, logmath);
  ::close(fd);
  return model;
}

class PocketsphinxDecoder : public SpeechDecoder {
 public:
  PocketsphinxDecoder(ps_decoder_t* decoder, ngram_model_t* languageModel, double middlingUnigram)
      : decoder_(decoder), languageModel_(ngram_model_retain(languageModel)), middlingUnigram_(middlingUnigram) {}
  ~PocketsphinxDecoder() override {
    if (inUtterance_) ps_end_utt(decoder_);
    ps_free(decoder_);
    ngram_model_free(languageModel_);
  }
  PocketsphinxDecoder(const PocketsphinxDecoder&) = delete;
  PocketsphinxDecoder& operator=(const PocketsphinxDecoder&) = delete;

  void useVocabulary(const std::vector<WordPronunciation>& words) override {
    spellings_.clear();
    forgetWordsNotIn(words);
    std::vector<const WordPronunciation*> missing;
    std::set<std::string_view> missingWords;
    for (const auto& w : words) {
      if (!isAddable(w) || missingWords.count(w.word)) continue;
      if (char* phones = ps_lookup_word(decoder_, w.word.c_str())) {
        ckd_free(phones);
        // A word the model always knew keeps its own form.
        if (added_.count(w.word)) spellings_.emplace(w.word, w.spelling);
        continue;
      }
      missing.push_back(&w);
      missingWords.insert(w.word);
    }
    // No search is rebuilt here: begin() builds the biased one anew, and the
    // plain one is brought up to date only when it is needed again. Each
    // rebuild costs a good part of a second, while the session's audio waits.
    for (const WordPronunciation* w : missing) {
      if (ps_add_word(decoder_, w->word.c_str(), w->phones.c_str(), FALSE) < 0) continue;
      added_.insert(w->word);
      spellings_.emplace(w->word, w->spelling);
      biasWords_.clear();
      plainSearchBehind_ = true;
    }
  }

  // pocketsphinx cannot take a word out of its dictionary: a word the user
  // dropped from the vocabulary goes with a fresh copy of the dictionary, so
  // that it cannot be heard any more.
  void forgetWordsNotIn(const std::vector<WordPronunciation>& words) {
    std::set<std::string_view> wanted;
    for (const auto& w : words) wanted.insert(w.word);
    if (!std::all_of(added_.begin(), added_.end(), [&](const std::string& word) { return wanted.count(word) > 0; }))
      reloadDictionary();
  }

  // Also rebuilds every search for the dictionary as it then is.
  void reloadDictionary() {
    const char* dictionary = cmd_ln_str_r(ps_get_config(decoder_), "-dict");
    if (!dictionary || ps_load_dict(decoder_, dictionary, nullptr, nullptr) != 0) return;
    added_.clear();
    biasWords_.clear();
    plainSearchBehind_ = false;
  }

  void usePlainSearch() {
    if (plainSearchBehind_) reloadDictionary();
    ps_set_search(decoder_, plainSearch);
  }

  void begin(const std::vector<std::string>& hotWords) override {
    if (inUtterance_) ps_end_utt(decoder_);
    useHotWords(knownWords(hotWords));
    inUtterance_ = ps_start_utt(decoder_) == 0;
  }

  void process(const int16_t* samples, size_t count) override {
    if (inUtterance_ && count > 0) ps_process_raw(decoder_, samples, count, FALSE, FALSE);
  }

  std::vector<DecodedWord> partial() override {
    std::vector<DecodedWord> words;
    if (!inUtterance_) return words;
    int32 score = 0;
    const char* hypothesis = ps_get_hyp(decoder_, &score);
    if (!hypothesis) return words;
    for (auto& w : splitWords(hypothesis, spellings_)) words.push_back({std::move(w), 0});
    return words;
  }

  DecodedUtterance finish(size_t alternatives) override {
    DecodedUtterance utterance;
    if (!inUtterance_) return utterance;
    ps_end_utt(decoder_);
    inUtterance_ = false;
    int32 score = 0;
    // Asking for the hypothesis runs the lattice pass that gives the posteriors.
    if (!ps_get_hyp(decoder_, &score)) return utterance;
    logmath_t* logmath = ps_get_logmath(decoder_);
    for (ps_seg_t* seg = ps_seg_iter(decoder_); seg; seg = ps_seg_next(seg)) {
      auto word = dictionaryWord(ps_seg_word(seg));
      if (!word) continue;
      int32 acoustic = 0, language = 0, backoff = 0;
      const double posterior = logmath_exp(logmath, ps_seg_prob(seg, &acoustic, &language, &backoff));
      utterance.words.push_back({spelled(std::move(*word), spellings_), static_cast<float>(std::clamp(posterior, 0.0, 1.0))});
    }
    if (alternatives > 0) utterance.alternatives = readings(utterance.words, alternatives);
    return utterance;
  }

  void abandon() override {
    if (inUtterance_) ps_end_utt(decoder_);
    inUtterance_ = false;
  }

 private:
  std::vector<std::string> knownWords(const std::vector<std::string>& candidates) {
    std::vector<std::string> known;
    for (const auto& word : candidates) {
      if (char* phones = ps_lookup_word(decoder_, word.c_str())) {
        ckd_free(phones);
        known.push_back(word);
      }
    }
    return known;
  }

  void useHotWords(const std::vector<std::string>& words) {
    if (words.empty()) return usePlainSearch();
    if (words == biasWords_ || buildBiasedSearch(words)) {
      biasWords_ = words;
      ps_set_search(decoder_, biasedSearch);
    } else {
      usePlainSearch();
    }
  }

  bool buildBiasedSearch(const std::vector<std::string>& words) {
    // Replacing the search in use would leave the decoder pointing at the old
    // one; the plain search is only chosen here, never run.
    ps_set_search(decoder_, plainSearch);
    cmd_ln_t* config = ps_get_config(decoder_);
    ngram_model_t* bias = readArpa(config, ps_get_logmath(decoder_), unigramArpa(weighed(words)));
    if (!bias) return false;
    ngram_model_t* models[2] = {languageModel_, bias};
    const char* names[2] = {"main", "hot-words"};
    const float32 weights[2] = {1 - hotWordWeight, hotWordWeight};
    // The set and the search keep references of their own.
    ngram_model_t* set = ngram_model_set_init(config, models, const_cast<char**>(names), weights, 2);
    ngram_model_free(bias);
    if (!set) return false;
    const bool ok = ps_set_lm(decoder_, biasedSearch, set) == 0;
    ngram_model_free(set);
    return ok;
  }

  // Each hot word with its probability in the hot-word model.
  std::vector<std::pair<std::string, double>> weighed(const std::vector<std::string>& words) const {
    logmath_t* logmath = ps_get_logmath(decoder_);
    std::vector<std::optional<double>> unigrams;
    for (const auto& word : words) {
      // The model never takes in the dictionary's new words (makeDecoder).
      if (ngram_wid(languageModel_, word.c_str()) >= 0)
        unigrams.push_back(logmath_exp(logmath, ngram_probv(languageModel_, word.c_str(), static_cast<char*>(nullptr))));
      else if (added_.count(word))
        // A word the user taught the dictionary (a name) is one nothing else
        // lets the decoder say: it keeps its full even share.
        unigrams.push_back(1.0);
      else
        unigrams.push_back(std::nullopt);
    }
    const std::vector<double> shares = hotWordShares(unigrams, middlingUnigram_, hotWordWeight);
    std::vector<std::pair<std::string, double>> weighed;
    for (size_t i = 0; i < words.size(); ++i) weighed.emplace_back(words[i], shares[i] / hotWordWeight);
    return weighed;
  }

  std::vector<std::string> readings(const std::vector<DecodedWord>& best, size_t wanted) {
    std::vector<std::string> bestWords;
    for (const auto& w : best) bestWords.push_back(w.text);
    std::set<std::string> seen{joined(bestWords)};
    std::vector<std::string> found;
    size_t examined = 0;
    for (ps_nbest_t* nbest = ps_nbest(decoder_); nbest; nbest = ps_nbest_next(nbest)) {
      int32 score = 0;
      const char* hypothesis = ps_nbest_hyp(nbest, &score);
      if (hypothesis) {
        std::string text = joined(splitWords(hypothesis, spellings_));
        if (!text.empty() && seen.insert(text).second) found.push_back(std::move(text));
      }
      if (found.size() >= wanted || ++examined >= wanted * nbestEntriesPerAlternative) {
        ps_nbest_free(nbest);
        break;
      }
    }
    return found;
  }

  ps_decoder_t* decoder_;
  ngram_model_t* languageModel_;  // shared with the factory's other decoders
  double middlingUnigram_;
  std::vector<std::string> biasWords_;
  // The words of the user's vocabulary this decoder's dictionary took in.
  std::set<std::string> added_;
  Spellings spellings_;
  // Words were added since the plain search was built: it must not run as it is.
  bool plainSearchBehind_ = false;
  bool inUtterance_ = false;
};

}  // namespace

PocketsphinxModelPaths PocketsphinxModelPaths::usEnglish(const std::filesystem::path& modelFolder) {
  const auto folder = modelFolder / "en-us";
  return {folder / "en-us", folder / "en-us.lm.bin", folder / "cmudict-en-us.dict"};
}

bool PocketsphinxModelPaths::present() const {
  std::error_code error;
  return std::filesystem::is_directory(acousticModel, error) && std::filesystem::is_regular_file(languageModel, error) &&
         std::filesystem::is_regular_file(dictionary, error);
}

PocketsphinxSearchSettings PocketsphinxSearchSettings::dictation() {
  return {{{"-fwdflat", "no"}, {"-maxwpf", "10"}, {"-pl_window", "3"}}};
}

PocketsphinxDecoderFactory::PocketsphinxDecoderFactory(PocketsphinxModelPaths paths, PocketsphinxSearchSettings search)
    : paths_(std::move(paths)), search_(std::move(search)) {}

PocketsphinxDecoderFactory::~PocketsphinxDecoderFactory() {
  if (plainModel_) ngram_model_free(plainModel_);
  if (languageModel_) ngram_model_free(languageModel_);
}

namespace {
// The unigram probability half the model's words stay under: what the hot
// words grant a word the model does not know.
double medianUnigram(ngram_model_t* model, logmath_t* logmath, size_t words) {
  std::vector<int32> scores;
  scores.reserve(words);
  for (size_t id = 0; id < words; ++id)
    if (const char* word = ngram_word(model, static_cast<int32>(id)))
      scores.push_back(ngram_probv(model, word, static_cast<char*>(nullptr)));
  if (scores.empty()) return 0;
  auto middle = scores.begin() + static_cast<long>(scores.size() / 2);
  std::nth_element(scores.begin(), middle, scores.end());
  return logmath_exp(logmath, *middle);
}

// The library logs through one stream for the whole process, and a decoder
// given a log file of its own closes that stream first: decoders of two
// engines, loaded or decoding on two threads, closed it under each other.
// The log goes off once, before the first decoder, and no decoder touches it.
void silenceLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] { err_set_logfp(nullptr); });
}
}  // namespace

std::unique_ptr<SpeechDecoder> PocketsphinxDecoderFactory::makeDecoder() {
  if (!paths_.present())
    throw SystemError(errorDomain, 1, "no pocketsphinx model at " + paths_.acousticModel.parent_path().string());
  silenceLibraryLog();
  // The decoder keeps its own reference to the configuration.
  std::vector<std::string> arguments{"-hmm", paths_.acousticModel.string(), "-dict", paths_.dictionary.string()};
  for (const auto& [name, value] : search_.arguments) {
    arguments.push_back(name);
    arguments.push_back(value);
  }
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  cmd_ln_t* config = cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()), argv.data(), TRUE);
  if (!config) throw SystemError(errorDomain, 2, "cannot configure pocketsphinx");
  ps_decoder_t* decoder = ps_init(config);
  cmd_ln_free_r(config);
  if (!decoder) throw SystemError(errorDomain, 3, "pocketsphinx could not load its model");
  if (!languageModel_) {
    languageModel_ = ngram_model_read(ps_get_config(decoder), paths_.languageModel.c_str(), NGRAM_AUTO,
                                      ps_get_logmath(decoder));
    if (languageModel_) {
      const size_t words = ngram_model_get_counts(languageModel_)[0];
      middlingUnigram_ = medianUnigram(languageModel_, ps_get_logmath(decoder), words);
      // A word added to a decoder's dictionary also goes into the model of
      // each of its searches, and a search that reads the model directly
      // writes it in there, numbered past the model's own words. The model's
      // bigram tables take such a number, before another word, for one of
      // theirs and look it up far outside themselves: with a few of the
      // user's words the tree search crashed. Behind a set the model never
      // takes a word: the set knows it as unknown, and only the hot-word
      // model, made from the user's words, gives it a probability.
      const char* name = "main";
      plainModel_ = ngram_model_set_init(ps_get_config(decoder), &languageModel_, const_cast<char**>(&name), nullptr, 1);
    }
  }
  if (!plainModel_ || ps_set_lm(decoder, plainSearch, plainModel_) != 0 || ps_set_search(decoder, plainSearch) != 0) {
    ps_free(decoder);
    throw SystemError(errorDomain, 4, "pocketsphinx could not load its language model");
  }
  return std::make_unique<PocketsphinxDecoder>(decoder, languageModel_, middlingUnigram_);
}

size_t PocketsphinxDecoderFactory::languageModelWords() const {
  return languageModel_ ? ngram_model_get_counts(languageModel_)[0] : 0;
}

std::optional<std::string> dictionaryWord(std::string_view decoderWord) {
  if (decoderWord.empty()) return std::nullopt;
  const char first = decoderWord.front();
  if (first == '<' || first == '[' || first == '+') return std::nullopt;
  // "word(2)": the second pronunciation of "word".
  if (decoderWord.back() == ')') {
    const size_t open = decoderWord.rfind('(');
    if (open != std::string_view::npos && open > 0 && open + 2 < decoderWord.size() &&
        std::all_of(decoderWord.begin() + static_cast<long>(open) + 1, decoderWord.end() - 1,
                    [](char c) { return c >= '0' && c <= '9'; }))
      decoderWord = decoderWord.substr(0, open);
  }
  return std::string(decoderWord);
}

bool isDecoderPhone(std::string_view phone) {
  return std::find(decoderPhones.begin(), decoderPhones.end(), phone) != decoderPhones.end();
}

std::vector<std::string> phraseWords(std::string_view phrase) {
  std::vector<std::string> words;
  auto isEdge = [](char32_t c) { return unicode::isPunctuation(c) || unicode::isSymbol(c); };
  std::u32string text = unicode::toUtf32(unicode::sanitizeUtf8(phrase));
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && unicode::isWhitespace(text[i])) ++i;
    size_t end = i;
    while (end < text.size() && !unicode::isWhitespace(text[end])) ++end;
    size_t first = i, last = end;
    while (first < last && isEdge(text[first])) ++first;
    while (last > first && isEdge(text[last - 1])) --last;
    if (last > first) words.push_back(unicode::fromUtf32(text.substr(first, last - first)));
    i = end;
  }
  return words;
}

std::vector<std::string> hotWordCandidates(const std::vector<std::string>& phrases) {
  std::vector<std::string> words;
  std::set<std::string> seen;
  for (const auto& phrase : phrases) {
    for (const auto& written : phraseWords(phrase)) {
      std::string word = unicode::lowercased(written);
      if (seen.insert(word).second) words.push_back(std::move(word));
    }
  }
  return words;
}

std::vector<double> hotWordShares(const std::vector<std::optional<double>>& unigrams, double unknown, double weight) {
  std::vector<double> shares;
  if (unigrams.empty()) return shares;
  const double even = weight / static_cast<double>(unigrams.size());
  for (const auto& unigram : unigrams) shares.push_back(std::min(even, unigram.value_or(unknown)));
  return shares;
}

std::string unigramArpa(const std::vector<std::pair<std::string, double>>& words) {
  std::string arpa = "\\data\\\nngram 1=" + std::to_string(words.size()) + "\n\n\\1-grams:\n";
  // Read back by the decoder, whatever the locale: no decimal comma.
  for (const auto& [word, probability] : words) arpa += formatFixed(std::log10(probability), 6) + " " + word + "\n";
  arpa += "\n\\end\\\n";
  return arpa;
}

}  // namespace vk::linux_backend
