#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The pocketsphinx types stay out of the header.
struct ngram_model_s;

namespace vk::linux_backend {

// A recognised word with the decoder's posterior for it (0...1).
struct DecodedWord {
  std::string text;
  float confidence = 0;
  bool operator==(const DecodedWord&) const = default;
};

// A word of the user's vocabulary that the decoder's dictionary lacks: the
// lower-case word the decoder works with, the user's spelling of it
// ("Kubernetes") and how it sounds in the model's phones ("K AH B ER N IY T S").
struct WordPronunciation {
  std::string word;
  std::string spelling;
  std::string phones;
  bool operator==(const WordPronunciation&) const = default;
};

struct DecodedUtterance {
  std::vector<DecodedWord> words;
  // Other readings of the whole utterance, best first, none equal to the words.
  std::vector<std::string> alternatives;
};

// One speech decoder. Every call but the destructor comes from the decoding
// queue; one utterance at a time.
class SpeechDecoder {
 public:
  virtual ~SpeechDecoder() = default;
  // The user's words for the utterances that follow: each is added to the
  // dictionary unless there already, and those it added come out in the
  // user's spelling. Replaces the words of the call before; called before begin.
  virtual void useVocabulary(const std::vector<WordPronunciation>& words) = 0;
  // Starts an utterance with a small bias toward the `hotWords` the
  // dictionary knows (lowercase words; none for the plain model).
  virtual void begin(const std::vector<std::string>& hotWords) = 0;
  // 16 kHz mono samples.
  virtual void process(const int16_t* samples, size_t count) = 0;
  // The best words so far. Posteriors exist only once the utterance ends, so
  // these carry a confidence of 0.
  virtual std::vector<DecodedWord> partial() = 0;
  // Ends the utterance: its words with posteriors and up to `alternatives` other readings.
  virtual DecodedUtterance finish(size_t alternatives) = 0;
  // Ends the utterance without a result.
  virtual void abandon() = 0;
};

class SpeechDecoderFactory {
 public:
  virtual ~SpeechDecoderFactory() = default;
  // Whether decoders can be made at all (the model is installed); any thread.
  virtual bool isAvailable() const = 0;
  // On the decoding queue; throws SystemError when the model cannot be loaded.
  virtual std::unique_ptr<SpeechDecoder> makeDecoder() = 0;
};

// The files of a pocketsphinx model.
struct PocketsphinxModelPaths {
  std::filesystem::path acousticModel;
  std::filesystem::path languageModel;
  std::filesystem::path dictionary;

  // Debian's US English model: "en-us", "en-us.lm.bin" and
  // "cmudict-en-us.dict" in "<modelFolder>/en-us".
  static PocketsphinxModelPaths usEnglish(const std::filesystem::path& modelFolder = VK_POCKETSPHINX_MODELDIR);
  bool present() const;
};

// How a decoder searches: pocketsphinx arguments on top of the model's, such
// as {"-fwdflat", "no"}.
struct PocketsphinxSearchSettings {
  std::vector<std::pair<std::string, std::string>> arguments;

  // What dictation uses: the tree search while the user speaks, then only the
  // lattice pass (for the words' posteriors). The flat second pass costs some
  // 40 ms per second of speech after the key is released and was no more
  // accurate on synthetic voices (bench/PocketsphinxTuningBench.cpp). At most
  // 10 words end per frame: building the lattice from every word that ended
  // was most of the end-of-utterance work (80 of 120 ms for 30 s of speech),
  // which a Dual session does twice at once; the cap halves it and heard the
  // synthetic voices and the read speech as well as without it. The tree
  // search runs 3 frames behind the phone loop that prunes it rather than 5:
  // the frames it lags are searched only after the key is released, each
  // some 2 ms, and the shorter lag heard every recording as well.
  static PocketsphinxSearchSettings dictation();
};

// pocketsphinx decoders of one model. Every decoder it makes shares one
// n-gram language model; pocketsphinx gives no way to share the acoustic
// model or the dictionary, so each decoder loads its own. The shared model is
// not made for two threads (hot-word searches take references to it through
// a count that is not atomic, scoring writes the trie's caches, and making a
// decoder or adding a word rewrites its word tables), so a factory serves one
// decoding queue at a time: decoders that run side by side come from
// factories of their own.
class PocketsphinxDecoderFactory : public SpeechDecoderFactory {
 public:
  explicit PocketsphinxDecoderFactory(PocketsphinxModelPaths paths = PocketsphinxModelPaths::usEnglish(),
                                      PocketsphinxSearchSettings search = PocketsphinxSearchSettings::dictation());
  ~PocketsphinxDecoderFactory() override;
  PocketsphinxDecoderFactory(const PocketsphinxDecoderFactory&) = delete;
  PocketsphinxDecoderFactory& operator=(const PocketsphinxDecoderFactory&) = delete;

  bool isAvailable() const override { return paths_.present(); }
  std::unique_ptr<SpeechDecoder> makeDecoder() override;
  // The words of the language model its decoders share, as read with the
  // first decoder (none before): the user's words go into each decoder's
  // dictionary, never into this model. On the decoding queue.
  size_t languageModelWords() const;

 private:
  PocketsphinxModelPaths paths_;
  PocketsphinxSearchSettings search_;
  ngram_model_s* languageModel_ = nullptr;  // decoding queue
  ngram_model_s* plainModel_ = nullptr;     // the plain search's set of it alone
  double middlingUnigram_ = 0;              // its median unigram probability
};

// The dictionary word of a word the decoder reports: "to(2)" (an alternative
// pronunciation) is "to"; silence, sentence marks and noise ("<sil>", "<s>",
// "[NOISE]", "+breath+") are none.
std::optional<std::string> dictionaryWord(std::string_view decoderWord);

// Whether a phone is one of the 39 of the US English model ("AH", "NG").
bool isDecoderPhone(std::string_view phone);

// The words of a phrase as written, with the punctuation and symbols around
// each word dropped ("Kubernetes," is "Kubernetes").
std::vector<std::string> phraseWords(std::string_view phrase);

// The distinct lowercase words of some phrases, in first-seen order, with the
// punctuation around each word dropped ("Kubernetes," is "kubernetes"; "don't"
// keeps its apostrophe).
std::vector<std::string> hotWordCandidates(const std::vector<std::string>& phrases);

// What the hot words add to the probability the general language model gives
// each of them. They must tip a close call toward the user's words without
// making them heard where nothing like them was said, however many there are:
// a word the model knows gets at most its own unigram probability again; a
// dictionary word the model never saw gets at most `unknown`, the unigram
// probability of the model's middling word; and no word more than an even
// share of `weight`. `unigrams` holds each word's unigram probability in the
// model, none for a word it lacks (a name the user taught the dictionary is
// given 1, the even share).
std::vector<double> hotWordShares(const std::vector<std::optional<double>>& unigrams, double unknown, double weight);

// A unigram language model in ARPA text, each word with its probability.
std::string unigramArpa(const std::vector<std::pair<std::string, double>>& words);

}  // namespace vk::linux_backend
