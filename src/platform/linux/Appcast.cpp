/*
 * Turns the XML of an update feed into a list of releases, or into an error text. One pass over
 * the stream collects a version and a link for each item and tracks how deep the elements nest.
 * Only after the document has ended without an error are the items turned into releases, so an
 * error never comes with a partial list.
 */
#include "platform/linux/Appcast.h"

#include <QXmlStreamReader>

namespace vk::linux_backend {

namespace {

struct Item {
  std::string shortVersion, version, link;
};

// Any namespace counts, whatever its URI, so an `atom:link` in the channel is not taken for the
// plain RSS `link`.
bool isSparkle(const QXmlStreamReader& reader) { return !reader.namespaceUri().isEmpty() || reader.prefix() == u"sparkle"; }

// An attribute with that local name, in any namespace.
std::string attribute(const QXmlStreamAttributes& attributes, QStringView name) {
  for (const auto& a : attributes)
    if (a.name() == name) return a.value().toString().trimmed().toStdString();
  return {};
}

}  // namespace

FeedResult parseAppcast(std::string_view xml) {
  FeedResult result;
  QXmlStreamReader reader(QByteArray(xml.data(), static_cast<qsizetype>(xml.size())));
  // Entities declared in the document expand to little or nothing.
  reader.setEntityExpansionLimit(1024);
  std::vector<Item> items;
  std::string channelLink;
  bool inItem = false;
  size_t depth = 0;
  while (!reader.atEnd()) {
    const auto token = reader.readNext();
    if (token == QXmlStreamReader::EndElement) {
      --depth;
      if (reader.name() == u"item" && !isSparkle(reader)) inItem = false;
      continue;
    }
    if (token != QXmlStreamReader::StartElement) continue;
    // The root is at depth 1, so with a limit of 16 the start of a 17th nested level ends the
    // reading, whatever items came before it.
    if (++depth > maxAppcastDepth) {
      result.error = "the feed nests deeper than " + std::to_string(maxAppcastDepth) + " elements";
      return result;
    }
    const auto name = reader.name();
    const bool sparkle = isSparkle(reader);
    if (name == u"item" && !sparkle) {
      items.emplace_back();
      inItem = true;
      continue;
    }
    if (name == u"enclosure" && inItem) {
      const auto attributes = reader.attributes();
      // A missing or blank attribute comes back empty and leaves a value read earlier in the item
      // alone.
      if (auto v = attribute(attributes, u"shortVersionString"); !v.empty()) items.back().shortVersion = v;
      if (auto v = attribute(attributes, u"version"); !v.empty()) items.back().version = v;
      continue;
    }
    const bool text = (sparkle && (name == u"shortVersionString" || name == u"version")) || (!sparkle && name == u"link");
    if (!text) continue;
    const std::string value = reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed().toStdString();
    --depth;  // readElementText consumed the end element
    if (!inItem) {
      if (name == u"link") channelLink = value;
    } else if (name == u"link") {
      items.back().link = value;
    } else if (name == u"shortVersionString") {
      items.back().shortVersion = value;
    } else {
      items.back().version = value;
    }
  }
  if (reader.hasError()) {
    result.error = "the feed is not well-formed XML: " + reader.errorString().toStdString();
    return result;
  }
  // Links are settled only here because the channel's `link` may stand after its items. An item
  // with just `version` 2.1 and no link becomes a release 2.1 with the channel's link.
  for (const auto& item : items) {
    const std::string& version = item.shortVersion.empty() ? item.version : item.shortVersion;
    if (!version.empty()) result.releases.push_back({version, item.link.empty() ? channelLink : item.link});
  }
  if (result.releases.empty()) result.error = "the feed lists no release";
  return result;
}

}  // namespace vk::linux_backend
