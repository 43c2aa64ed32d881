/*
 * Holds a fixed list of everyday words and hands it out by reference for membership tests. The
 * list is built once, at the first call, and lives until the program ends, so callers may keep the
 * reference and pay only for the lookup.
 */
#include "textprocessing/CommonWords.h"

namespace vk {

// Lookups compare exact bytes, so a caller must lower-case its word first, as CorrectionDetector
// does; for the same reason an entry added here with a capital would never match. There is no
// stemming: "use" and "used" are both found because both are listed, while "uses" is not found. An
// inflected form that should count as common needs its own entry.
const std::set<std::string>& commonWords() {
  // "bring" stands twice in the list; the set keeps one.
  static const std::set<std::string> words = {
    "the", "a", "an", "is", "are", "was", "were", "be", "been", "being", "have", "has", "had", "do", "does",
    "did", "will", "would", "could", "should", "may", "might", "shall", "can", "must", "to", "of", "in",
    "for", "on", "with", "at", "by", "from", "as", "into", "through", "during", "before", "after", "above",
    "below", "between", "out", "off", "over", "under", "again", "further", "then", "once", "here", "there",
    "when", "where", "why", "how", "all", "each", "every", "both", "few", "more", "most", "other", "some",
    "such", "no", "not", "only", "own", "same", "so", "than", "too", "very", "just", "because", "but", "and",
    "or", "if", "while", "about", "up", "down", "it", "its", "he", "she", "they", "them", "we", "you",
    "your", "my", "his", "her", "our", "their", "this", "that", "these", "those", "what", "which", "who",
    "whom", "i", "me", "him", "us", "get", "got", "go", "went", "come", "came", "make", "made", "take",
    "took", "give", "gave", "say", "said", "tell", "told", "know", "knew", "think", "thought", "see", "saw",
    "want", "need", "use", "used", "find", "found", "put", "set", "try", "tried", "keep", "kept", "let",
    "begin", "seem", "help", "show", "hear", "play", "run", "move", "live", "believe", "bring", "happen",
    "write", "provide", "sit", "stand", "lose", "pay", "meet", "include", "continue", "learn", "change",
    "lead", "understand", "watch", "follow", "stop", "create", "speak", "read", "add", "spend", "grow",
    "open", "walk", "win", "offer", "remember", "love", "consider", "appear", "buy", "wait", "serve", "die",
    "send", "expect", "build", "stay", "fall", "cut", "reach", "kill", "remain", "like", "new", "old", "big",
    "small", "long", "short", "good", "bad", "great", "little", "right", "left", "first", "last", "next",
    "also", "now", "still", "even", "back", "well", "way", "day", "time", "year", "people", "thing", "man",
    "woman", "child", "world", "life", "hand", "part", "place", "case", "week", "company", "system",
    "program", "question", "work", "number", "night", "point", "home", "water", "room", "mother", "area",
    "money", "story", "fact", "month", "lot", "study", "book", "eye", "job", "word", "business", "issue",
    "side", "kind", "head", "house", "service", "friend", "father", "power", "hour", "game", "line", "end",
    "name", "around", "figure", "drag", "drop", "click", "select", "edit", "view", "press", "raise", "reset",
    "start", "done", "yes", "okay", "engine", "call", "note", "class", "file", "type", "sort", "form",
    "base", "check", "test", "turn", "pass", "close", "clear", "cover", "gin", "nix", "sing", "king", "ring",
    "wing", "ping", "bring"
  };
  // The same object is returned at each call. Initialising a local static is thread-safe in C++
  // and the set is const, so concurrent readers need no lock.
  return words;
}

}  // namespace vk
