/*
 * Draws the store, and the whole image around it when there is one, either as lines of text or as
 * one SVG document. PictureText and PictureSvg take the same StorePicture and go through its areas
 * in the same order; only the area that holds the store has its records drawn. The text spends a
 * fixed budget of character cells, the SVG a fixed width in pixels. Both bend the scale on purpose
 * so that small records, small volumes and the NVRAM areas do not vanish beside large ones, and
 * the store pictures say where they are not to scale.
 */
#include "cli/picture/store_picture.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "cli/tool/output.h"

namespace cli {
namespace {

struct Style {
  RecordKind kind;
  const char *colour;
};

// The order here is also the order of the swatches in the SVG legend. A kind missing from the
// table would be drawn black by ColourOf and have no swatch.
const Style kStyles[] = {
    {RecordKind::kLiveHead, "#2e7d32"},    {RecordKind::kUpdate, "#81c784"},
    {RecordKind::kStale, "#ffb74d"},       {RecordKind::kDeleted, "#e57373"},
    {RecordKind::kUncommitted, "#9575cd"}, {RecordKind::kCorrupt, "#212121"},
};
const char kHeaderColour[] = "#90a4ae";
const char kGuidColour[] = "#42a5f5";
const char kOtherAreaColour[] = "#eceff1";

const char *ColourOf(RecordKind kind) {
  for (const Style &style : kStyles)
    if (style.kind == kind) return style.colour;
  return "#000000";
}

std::string Figures(const StoreMap &store) {
  return "live " + std::to_string(store.live_bytes()) + " bytes, garbage " +
         std::to_string(store.garbage_bytes()) + " bytes, free " +
         std::to_string(store.free_bytes) + " bytes";
}

// The text picture asks for alignment so that the titles of the two areas line up; the SVG does
// not. The size is given only for the area that holds the store.
std::string AreaTitle(const AreaPicture &area, bool aligned) {
  std::string which = area.which;
  if (aligned && which.size() < 5) which.resize(5, ' ');  // "main " under "spare"
  return which + " area at " + Hex(area.offset) + ": " + area.state +
         (area.holds_store ? " (the store), " + Hex(area.size) + " bytes" : "");
}

// How much a kind of record is worth seeing in a cell shared with others:
// a fault or a trace of one before garbage, garbage before live data, so
// that no small record of note disappears among large live ones.
int Notability(RecordKind kind) {
  // Only the order of these numbers counts: CellKind compares them and does nothing else with
  // them.
  switch (kind) {
    case RecordKind::kCorrupt:
      return 5;
    case RecordKind::kUncommitted:
      return 4;
    case RecordKind::kDeleted:
      return 3;
    case RecordKind::kStale:
      return 2;
    case RecordKind::kUpdate:
      return 1;
    case RecordKind::kLiveHead:
      return 0;
  }
  return 0;
}

// The most notable kind among the records in [Begin, End) of the store.
RecordKind CellKind(const StoreMap &store, uint64_t begin, uint64_t end) {
  bool found = false;
  // The search starts from the least notable kind, so a record of another kind that overlaps the
  // cell replaces it. It is also the answer for a cell that no record overlaps.
  RecordKind kind = RecordKind::kLiveHead;
  for (const RecordSpan &record : store.records) {
    // The overlap of record and cell. A record that only touches the cell does not count: a record
    // from 100 to 150 against a cell from 150 to 200 gives from = 150 and to = 150.
    uint64_t from = std::max(begin, record.offset), to = std::min(end, record.offset + record.size);
    if (to > from && (!found || Notability(record.kind) > Notability(kind))) {
      found = true;
      kind = record.kind;
    }
  }
  return kind;
}

// Record widths on the bar: to scale, but none narrower than Minimum
// (when they all fit), the wide ones giving up what the narrow ones take.
std::vector<double> RecordWidths(const StoreMap &store, double total, double minimum) {
  std::vector<double> widths(store.records.size(), 0);
  if (store.records.empty()) return widths;
  // Too many records for the minimum: they share the bar equally, whatever their sizes. With a
  // total of 300 and a minimum of 2.5 this starts at 120 records.
  if (minimum * double(store.records.size()) >= total) {
    std::fill(widths.begin(), widths.end(), total / double(store.records.size()));
    return widths;
  }
  std::vector<bool> narrow(store.records.size(), false);
  // Each round pins the records that fall below the minimum and scales the others to what is left,
  // which may push more of them below it; hence the repeat, up to eight times. With a total of
  // 100, a minimum of 10 and sizes 900, 60 and 40, the first scale of 0.1 gives 90, 6 and 4, so
  // two are pinned; the second round scales 900 bytes to the remaining 80 and nothing changes any
  // more.
  for (int round = 0; round < 8; ++round) {
    uint64_t wide_bytes = 0;
    size_t narrow_count = 0;
    for (size_t i = 0; i < store.records.size(); ++i) {
      if (narrow[i])
        ++narrow_count;
      else
        wide_bytes += store.records[i].size;
    }
    // When all records are pinned no bytes are left to scale, and 0 stands in for the division by
    // zero.
    const double scale =
        wide_bytes ? (total - minimum * double(narrow_count)) / double(wide_bytes) : 0;
    bool changed = false;
    for (size_t i = 0; i < store.records.size(); ++i) {
      if (!narrow[i] && double(store.records[i].size) * scale < minimum) {
        narrow[i] = true;
        changed = true;
      }
      widths[i] = narrow[i] ? minimum : double(store.records[i].size) * scale;
    }
    if (!changed) break;
  }
  return widths;
}

// Up to 120 records get a cell each; a longer list is cut into 120 cells of equal bytes.
// PictureText chooses its remark on the scale by the same 120, so the two numbers must change
// together.
std::string Strip(const StoreMap &store) {
  constexpr size_t kRecordCells = 120;
  std::string records;
  if (store.records.size() <= kRecordCells) {
    for (const RecordSpan &record : store.records) records += RecordKindLetter(record.kind);
  } else {
    uint64_t begin = store.header_length, bytes = store.record_bytes();
    // Each cell ends where the next begins, as both bounds come from the same product: 1000 bytes
    // give cells from 0 to 8, 8 to 16 and so on, and the last ends at exactly 1000, so no record
    // falls between two cells.
    for (size_t cell = 0; cell < kRecordCells; ++cell)
      records += RecordKindLetter(CellKind(store, begin + bytes * cell / kRecordCells,
                                           begin + bytes * (cell + 1) / kRecordCells));
  }
  // Up to four entries are shown one by one; seven give "GGGG+".
  std::string guids(std::min<uint64_t>(store.guid_count, 4), 'G');
  if (store.guid_count > 4) guids += "+";
  // Records and free space together fill 60 cells while there are fewer than 56 records: 10
  // records leave 50 dots. From 56 on the free space keeps four, and a store with nothing free
  // gets no dots at all.
  size_t free_cells = records.size() < 56 ? 60 - records.size() : 4;
  return "[H|" + records + "|" + std::string(store.free_bytes > 0 ? free_cells : 0, '.') + "|" +
         guids + "]";
}

// Variable names come from the store and may hold characters that XML reserves. Going through the
// input once means the ampersands written here are not escaped again, and the bytes of multi-byte
// UTF-8 characters pass unchanged.
std::string Escape(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out;
}

// Two decimals are enough for pixels; snprintf cuts a longer number to the buffer instead of
// running past it.
std::string Num(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// Gathers elements as text in the order of the calls, which is also the painting order: a later
// shape covers an earlier one. Titles and texts are escaped, but fill, stroke and extra are
// written as they are, so they must be ready attribute text, and extra has to begin with a space.
class Svg {
 public:
  void Rect(double x, double y, double w, double h, const std::string &fill,
            const std::string &extra = "", const std::string &title = "") {
    out_ << "<rect x=\"" << Num(x) << "\" y=\"" << Num(y) << "\" width=\"" << Num(w)
         << "\" height=\"" << Num(h) << "\" fill=\"" << fill << "\"" << extra;
    // A title has to be a child element, so a rectangle with one needs a separate end tag; viewers
    // commonly show the title as a tooltip.
    if (title.empty()) {
      out_ << "/>\n";
    } else {
      out_ << "><title>" << Escape(title) << "</title></rect>\n";
    }
  }
  void Text(double x, double y, const std::string &text, const std::string &extra = "") {
    out_ << "<text x=\"" << Num(x) << "\" y=\"" << Num(y) << "\"" << extra << ">" << Escape(text)
         << "</text>\n";
  }
  void Line(double x1, double y1, double x2, double y2, const std::string &stroke) {
    out_ << "<line x1=\"" << Num(x1) << "\" y1=\"" << Num(y1) << "\" x2=\"" << Num(x2) << "\" y2=\""
         << Num(y2) << "\" stroke=\"" << stroke << "\"/>\n";
  }
  std::string str() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// The row height has to cover what an area draws: 8 pixels under its title, the bar of 44, and
// offset labels down to 25 below the bar, 77 in all, which leaves a gap before the next title.
constexpr double kWidth = 960, kMargin = 20, kBar = 44, kRow = 110;

// The bar of the area that holds the store: the header, the records to
// one scale, the free space (narrowed, and then marked as not to scale),
// the GUID table at the top end.
void StoreBar(Svg &svg, const AreaPicture &area, const StoreMap &store, double y) {
  const double width = kWidth - 2 * kMargin, x0 = kMargin;
  const double header_px = 28;
  // Ten pixels an entry, held between 12 and 120: one entry gets 12, five get 50, twelve or more
  // stay at 120. An empty table takes no room.
  const double guid_px = store.guid_count ? std::clamp(10.0 * store.guid_count, 12.0, 120.0) : 0;
  const double room = width - header_px - guid_px;
  // The bytes that records and free space divide between them. The subtraction is unsigned, so the
  // header and the table, at 16 bytes an entry, must fit in the store.
  const uint64_t between = store.size - store.header_length - 16 * store.guid_count;
  const double share = between ? double(store.record_bytes()) / double(between) : 1;
  // The records get their true share of the room, but at least 60 percent of it, and they leave
  // the free space 110 pixels for its label. With five GUIDs the room is 920 - 28 - 50 = 842: a
  // share of 0.1 is raised from 84.2 to 505.2 pixels, a share of 0.95 is cut from 799.9 to 732.
  // Without free space the records take it all.
  double records_px =
      store.free_bytes > 0 ? std::min(room - 110, std::max(room * 0.6, room * share)) : room;
  // An empty store would otherwise get the 60 percent with nothing to draw in it.
  if (store.record_bytes() == 0) records_px = 0;
  const double free_px = room - records_px;
  // A difference of less than a pixel from the true share still counts as to scale; a larger one
  // brings the break lines and the remark.
  const bool to_scale = std::abs(records_px - room * share) < 1;

  svg.Rect(x0, y, header_px, kBar, kHeaderColour, "",
           "volume and file headers, " + std::to_string(store.header_length) + " bytes");
  svg.Text(x0 + header_px / 2, y + kBar / 2 + 4, "H", " text-anchor=\"middle\" font-size=\"11\"");
  const double records_x = x0 + header_px;
  // Every record visible: at least kMinimumRecord wide, the rest to scale.
  constexpr double kMinimumRecord = 2.5;
  const std::vector<double> widths = RecordWidths(store, records_px, kMinimumRecord);
  double rx = records_x;
  // The step adds the width of the record just drawn before it moves i on, so each record starts
  // where the last one ended.
  for (size_t i = 0; i < store.records.size(); rx += widths[i], ++i) {
    const RecordSpan &record = store.records[i];
    const double rw = widths[i];
    std::string title = Hex(area.offset + record.offset) + ": " + RecordKindName(record.kind) +
                        (record.name.empty() ? "" : " \"" + record.name + "\"") + ", " +
                        std::to_string(record.size) + " bytes";
    svg.Rect(rx, y, rw, kBar, ColourOf(record.kind), " stroke=\"#ffffff\" stroke-width=\"0.3\"",
             title);
    // The name inside a span wide enough for it.
    if (!record.name.empty() && rw > 6.2 * double(record.name.size()) + 6)
      svg.Text(rx + rw / 2, y + kBar / 2 + 4, record.name,
               std::string(" text-anchor=\"middle\" font-size=\"10\" fill=\"") +
                   (record.kind == RecordKind::kLiveHead ? "#ffffff" : "#000000") + "\"");
  }
  const double free_x = records_x + records_px;
  svg.Rect(free_x, y, free_px, kBar, "#ffffff", " stroke=\"#b0bec5\" stroke-dasharray=\"4 3\"",
           "free space, " + std::to_string(store.free_bytes) + " bytes");
  if (!to_scale) {  // a break in the bar: the free space is drawn narrower than it is
    // Well to the right of the middle, so the break lines keep clear of the centred label in a box
    // of usual width.
    double mid = free_x + free_px * 0.85;
    svg.Line(mid - 6, y + kBar + 4, mid - 2, y - 4, "#607d8b");
    svg.Line(mid + 2, y + kBar + 4, mid + 6, y - 4, "#607d8b");
  }
  svg.Text(free_x + free_px / 2, y + kBar / 2 - 2,
           "free " + std::to_string(store.free_bytes) + " bytes",
           " text-anchor=\"middle\" font-size=\"12\"");
  if (!to_scale)
    svg.Text(free_x + free_px / 2, y + kBar / 2 + 13, "(not to scale)",
             " text-anchor=\"middle\" font-size=\"10\" fill=\"#607d8b\"");
  if (guid_px > 0) {
    double gx = x0 + width - guid_px;
    svg.Rect(gx, y, guid_px, kBar, kGuidColour, "",
             "GUID table, " + std::to_string(store.guid_count) + " entries of 16 bytes");
    svg.Text(gx + guid_px / 2, y + kBar / 2 + 4, "\u25C0 GUIDs",
             " text-anchor=\"middle\" font-size=\"10\"");
  }
  // Offsets under the bar: the first record, the write cursor, the GUID
  // table and the end of the area.
  const double ty = y + kBar + 14;
  // The labels sit on two heights: the header is only 28 pixels wide, so the area's start and the
  // first record's offset would run into each other on one line. The cursor and the GUID table are
  // kept apart in the same way.
  svg.Text(x0, ty, Hex(area.offset), " font-size=\"10\"");
  svg.Text(records_x, ty + 11, Hex(area.offset + store.header_length), " font-size=\"10\"");
  svg.Text(free_x, ty, Hex(area.offset + store.write_cursor) + " cursor", " font-size=\"10\"");
  svg.Text(x0 + width, ty, Hex(area.offset + area.size), " font-size=\"10\" text-anchor=\"end\"");
  if (guid_px > 0)
    svg.Text(x0 + width - guid_px, ty + 11, "GUID table grows down",
             " font-size=\"10\" text-anchor=\"end\"");
}

const char kRegionColour[] = "#f5f5f5";
const char kVolumeColour[] = "#b0bec5";
const char kMainColour[] = "#2e7d32";
const char kSpareColour[] = "#ffb74d";

const char *LayoutColour(const LayoutSpan &span) {
  if (span.role == "main") return kMainColour;
  if (span.role == "spare") return kSpareColour;
  return span.role == "region" ? kRegionColour : kVolumeColour;
}

// A region's letter: its name's first letter, in lower case, but for the
// device-expansion regions (x) and the second BIOS region (B).
char RegionLetter(const std::string &label) {
  // With a start position of 0, rfind tests for a prefix. The second BIOS region must be caught
  // here, for otherwise it would get 'b', the letter by which LayoutStrip and LayoutText leave a
  // region out.
  if (label.rfind("DevExp", 0) == 0) return 'x';
  if (label.rfind("BIOS2", 0) == 0) return 'B';
  return label.empty() ? '?' : static_cast<char>(std::tolower(label[0]));
}

char LayoutLetter(const LayoutSpan &span) {
  if (span.role == "main") return 'N';
  if (span.role == "spare") return 'S';
  if (span.role == "volume") return 'V';
  return RegionLetter(span.label);
}

// A cell a 1/64 of the image. A cell shows the volume over its middle,
// else the region, else '.'; then every span the strip would lose (the
// areas and the small regions and volumes of a large part) takes a cell of
// its own: one it overlaps, held by a span that keeps others, or the
// neighbour when it has none. The areas go first, then the smaller spans.
std::string LayoutStrip(const ImagePicture &image) {
  constexpr uint64_t kCells = 64;
  // A span's index in this list is its identity in the rest of the function; regions come first,
  // volumes after them.
  std::vector<const LayoutSpan *> spans;
  for (const LayoutSpan &region : image.regions)
    if (RegionLetter(region.label) != 'b')
      spans.push_back(&region);  // the BIOS region shows its volumes
  for (const LayoutSpan &volume : image.volumes) spans.push_back(&volume);
  auto cell_start = [&](uint64_t cell) { return image.size * cell / kCells; };
  // For each cell the index of the span it shows, or -1 for a free one.
  std::vector<int> owner(kCells, -1);
  for (uint64_t cell = 0; cell < kCells && image.size != 0; ++cell) {
    // An image of 0x1000000 bytes has cells of 0x40000; cell 3 starts at 0xC0000 and is judged by
    // the byte at 0xE0000. The test below subtracts the offset instead of adding the size to it,
    // so a large span cannot overflow.
    const uint64_t at = cell_start(cell) + image.size / kCells / 2;
    for (size_t i = 0; i < spans.size(); ++i)  // volumes come after regions: they win
      if (at >= spans[i]->offset && at - spans[i]->offset < spans[i]->size)
        owner[cell] = static_cast<int>(i);
  }
  std::vector<size_t> order(spans.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto area = [&](size_t i) { return spans[i]->role == "main" || spans[i]->role == "spare"; };
  // Areas come first, and a small span before a large one, because it has the fewest cells to
  // choose from. The stable sort keeps spans of equal size in list order, so the same image gives
  // the same strip.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (area(a) != area(b)) return area(a);
    return spans[a]->size < spans[b]->size;
  });
  // Counted afresh at each call, since every cell given away changes the numbers.
  auto held = [&](int span) {
    return static_cast<size_t>(std::count(owner.begin(), owner.end(), span));
  };
  for (size_t i : order) {
    const LayoutSpan &span = *spans[i];
    // A span that already shows needs nothing. An empty one has no last byte to place, and an
    // image of size 0 would divide by zero.
    if (image.size == 0 || span.size == 0 || held(static_cast<int>(i)) != 0) continue;
    // First and last cell the span touches, held to the strip even if the span reaches past the
    // end of the image.
    const uint64_t first = std::min<uint64_t>(span.offset * kCells / image.size, kCells - 1);
    const uint64_t last =
        std::min<uint64_t>((span.offset + span.size - 1) * kCells / image.size, kCells - 1);
    // Overlapped cells are tried first, then the left neighbour, then the right. In an image of
    // 0x1000000 bytes, a span at 0x50000 of 0x10000 bytes touches only cell 1, so the choices are
    // 1, 0 and 2.
    std::vector<uint64_t> choices;
    for (uint64_t cell = first; cell <= last; ++cell) choices.push_back(cell);
    if (first > 0) choices.push_back(first - 1);
    if (last + 1 < kCells) choices.push_back(last + 1);
    // The first cell that qualifies is taken. When none does, the span stays out of the strip; a
    // volume is still listed with its offset below it.
    for (uint64_t cell : choices) {
      // A free cell, or one whose span keeps another cell, and never an
      // area's only cell.
      if (owner[cell] < 0 || held(owner[cell]) > 1) {
        owner[cell] = static_cast<int>(i);
        break;
      }
    }
  }
  std::string strip;
  for (uint64_t cell = 0; cell < kCells; ++cell)
    strip += owner[cell] < 0 ? '.' : LayoutLetter(*spans[static_cast<size_t>(owner[cell])]);
  return "[" + strip + "]";
}

std::string LayoutText(const ImagePicture &image) {
  std::string text =
      "image of " + Hex(image.size) + " bytes, a cell " + Hex(image.size / 64) + " bytes:\n";
  text += "  " + LayoutStrip(image) + "\n";
  // The legend names the regions the image has, by their letters.
  std::string legend;
  for (const LayoutSpan &region : image.regions) {
    const char letter = RegionLetter(region.label);
    if (letter == 'b') continue;
    // Cuts the word "region" off the end of the label. A label without it stays whole, since rfind
    // then returns npos and substr takes everything.
    std::string name = region.label.substr(0, region.label.rfind(" region"));
    const std::string item = std::string(1, letter) + " " + name;
    if (legend.find("  " + item) == std::string::npos) legend += "  " + item;
  }
  text += legend + "  V volume  N NVRAM main area  S NVRAM spare area  . free\n";
  for (const LayoutSpan &volume : image.volumes)
    text += "  " + Hex(volume.offset) + " " + Hex(volume.size) + " " + volume.label + "\n";
  return text;
}

// The band of the whole image: regions behind, volumes over them.
double LayoutBand(Svg &svg, const ImagePicture &image, double y) {
  const double width = kWidth - 2 * kMargin, x0 = kMargin;
  const double scale = image.size ? width / double(image.size) : 0;
  svg.Text(x0, y, "image of " + Hex(image.size) + " bytes", " font-size=\"12\"");
  y += 8;
  svg.Rect(x0, y, width, kBar, "#ffffff", " stroke=\"#b0bec5\"", "free");
  for (const std::vector<LayoutSpan> *spans : {&image.regions, &image.volumes}) {
    for (const LayoutSpan &span : *spans) {
      // To scale, but at least one pixel: in an image of 32 MiB, 64 KiB come to about 1.8 pixels,
      // while 4 KiB would be 0.11 and are drawn as 1.
      const double x = x0 + double(span.offset) * scale,
                   w = std::max(double(span.size) * scale, 1.0);
      const bool region = span.role == "region";
      // Volumes start 14 pixels lower and are 18 shorter than the band, so a region's name stays
      // readable along its top edge.
      const double top = region ? y : y + 14, height = region ? kBar : kBar - 18;
      svg.Rect(x, top, w, height, LayoutColour(span), " stroke=\"#607d8b\" stroke-width=\"0.5\"",
               span.label + " at " + Hex(span.offset) + ", " + Hex(span.size) + " bytes");
      const std::string label = region ? span.label : span.role == "volume" ? "FV" : span.role;
      // Text is not measured, only estimated: 6.2 pixels a character and 6 of margin, so a label
      // of five characters needs more than 37 pixels. A narrower span keeps its title alone.
      if (w > 6.2 * double(label.size()) + 6)
        svg.Text(x + w / 2, region ? y + 10 : y + 14 + (kBar - 18) / 2 + 4, label,
                 std::string(" text-anchor=\"middle\" font-size=\"") + (region ? "9" : "10") +
                     "\"" + (span.role == "main" ? " fill=\"#ffffff\"" : ""));
    }
  }
  const double ty = y + kBar + 14;
  svg.Text(x0, ty, "0x0", " font-size=\"10\"");
  svg.Text(x0 + width, ty, Hex(image.size), " font-size=\"10\" text-anchor=\"end\"");
  // The height at which the caller puts the next title, 24 pixels below the offsets.
  return ty + 24;
}

}  // namespace

// PictureText spells these letters out in its legend, so a change here has to be made there too.
char RecordKindLetter(RecordKind kind) {
  switch (kind) {
    case RecordKind::kLiveHead:
      return 'L';
    case RecordKind::kUpdate:
      return 'U';
    case RecordKind::kStale:
      return '-';
    case RecordKind::kDeleted:
      return 'x';
    case RecordKind::kUncommitted:
      return '?';
    case RecordKind::kCorrupt:
      return '!';
  }
  return ' ';
}

std::string PictureText(const StorePicture &picture) {
  std::string text;
  if (picture.image) text += LayoutText(*picture.image);
  for (const AreaPicture &area : picture.areas) {
    text += AreaTitle(area, true) + "\n";
    // An area that does not hold the store gets its title line and nothing more.
    if (!area.holds_store || !picture.store) continue;
    const StoreMap &store = *picture.store;
    text += "  " + Strip(store) + "\n";
    text +=
        "  H header  L live head  U data update  - stale  x deleted  ? uncommitted  ! corrupt  "
        ". free  G GUID table entry (grows down; + more than four)\n";
    text += "  " + Figures(store) + ", " + std::to_string(store.guid_count) + " GUIDs";
    text += store.records.size() <= 120
                ? " (a cell a record; free space not to scale)\n"
                : " (records to scale, a cell showing its most notable record; free space not)\n";
  }
  if (!picture.store) text += "no usable area: the next boot re-creates the store empty\n";
  return text;
}

std::string PictureSvg(const StorePicture &picture) {
  // The shapes are gathered first and wrapped at the end, because the height of the document is
  // known only once y has moved down past all the parts.
  Svg svg;
  double y = 30;
  svg.Text(kMargin, y, picture.title, " font-size=\"15\" font-weight=\"bold\"");
  y += 22;
  if (picture.image) y = LayoutBand(svg, *picture.image, y);
  for (const AreaPicture &area : picture.areas) {
    svg.Text(kMargin, y, AreaTitle(area, false), " font-size=\"12\"");
    if (area.holds_store && picture.store) {
      StoreBar(svg, area, *picture.store, y + 8);
    } else {
      // Beside a usable area the bar says why this one is not drawn; when no area is usable it
      // shows this area's own state instead.
      std::string inside =
          picture.store ? "not read while the other area holds the store" : area.state;
      svg.Rect(kMargin, y + 8, kWidth - 2 * kMargin, kBar, kOtherAreaColour, " stroke=\"#b0bec5\"",
               area.state);
      svg.Text(kWidth / 2, y + 8 + kBar / 2 + 4, inside,
               " text-anchor=\"middle\" font-size=\"12\" fill=\"#607d8b\"");
    }
    y += kRow;
  }
  // The legend: one swatch per kind of span, with the record counts, then
  // the figures.
  double x = kMargin;
  // Draws a box with its label at x, then moves x on by the estimated width: "free" takes 16 +
  // 24.8 + 14 = 54.8 pixels. All the swatches stay on one line.
  auto swatch = [&](const char *colour, const std::string &label) {
    svg.Rect(x, y - 10, 12, 12, colour, " stroke=\"#607d8b\" stroke-width=\"0.5\"");
    svg.Text(x + 16, y, label, " font-size=\"11\"");
    x += 16 + 6.2 * double(label.size()) + 14;
  };
  if (picture.store) {
    const StoreMap &store = *picture.store;
    swatch(kHeaderColour, "header");
    for (const Style &style : kStyles)
      swatch(style.colour, std::string(RecordKindName(style.kind)) + " " +
                               std::to_string(store.CountOf(style.kind)));
    swatch("#ffffff", "free");
    swatch(kGuidColour, "GUID table " + std::to_string(store.guid_count));
    y += 24;
    // The three figures stand in fixed columns, and each has its own id, so it can be found in the
    // document whatever its number or position.
    svg.Text(kMargin, y, "live " + std::to_string(store.live_bytes()) + " bytes",
             " id=\"figure-live\" font-size=\"13\" font-weight=\"bold\"");
    svg.Text(kMargin + 170, y, "garbage " + std::to_string(store.garbage_bytes()) + " bytes",
             " id=\"figure-garbage\" font-size=\"13\" font-weight=\"bold\"");
    svg.Text(kMargin + 360, y, "free " + std::to_string(store.free_bytes) + " bytes",
             " id=\"figure-free\" font-size=\"13\" font-weight=\"bold\"");
  } else {
    svg.Text(kMargin, y, "no usable area: the next boot re-creates the store empty",
             " font-size=\"12\"");
  }
  y += 16;
  // y is now the full height. It goes into both the height and the view box, so one drawing unit
  // stays one pixel, and the white background comes before the shapes to lie behind them.
  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << Num(y)
      << "\" viewBox=\"0 0 " << kWidth << " " << Num(y) << "\" font-family=\"sans-serif\">\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n"
      << svg.str() << "</svg>\n";
  return out.str();
}

}  // namespace cli
