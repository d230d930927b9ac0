/*
 * Converts the document index between its file bytes and OfficeIndexRecord values. Each record has
 * a fixed size with fields at fixed offsets and little-endian numbers; ParseIndexFile checks the
 * header, then decodes the records one after another.
 */
#include <cstring>

#include "KRByteOrder.h"
#include "NoteOfficeViewManager.h"

namespace {

// Stops at the first zero byte or at the field's end, so a full field without a terminator is
// still read within bounds.
std::string ReadField(const uint8_t* p) {
    const char* s = reinterpret_cast<const char*>(p);
    return std::string(s, strnlen(s, kRegisterPathField));
}

// Refuses text that leaves no room for a closing zero, or that holds a zero where ReadField would
// cut it.
bool PutField(uint8_t* p, const std::string& text) {
    if (text.size() >= kRegisterPathField || text.find('\0') != std::string::npos) return false;
    memset(p, 0, kRegisterPathField);
    memcpy(p, text.data(), text.size());
    return true;
}

}  // namespace

OfficeIndexRecord DecodeIndexRecord(const uint8_t* p) {
    OfficeIndexRecord r;
    r.id = GSID{krbo::GetLe32(p + regrec::kIdLow), krbo::GetLe32(p + regrec::kIdHigh)};
    r.name = ReadField(p + regrec::kName);
    r.folder = ReadField(p + regrec::kFolder);
    r.pageCount = static_cast<int32_t>(krbo::GetLe32(p + regrec::kPageCount));
    r.deleted = static_cast<int32_t>(krbo::GetLe32(p + regrec::kDeleted));
    r.presentation = static_cast<int32_t>(krbo::GetLe32(p + regrec::kPresentation));
    return r;
}

bool EncodeIndexRecord(const OfficeIndexRecord& r, uint8_t* p) {
    // Built in a local buffer first, so the caller's bytes stay unchanged when a text does not
    // fit.
    uint8_t out[kRegisterRecordSize] = {};
    if (!PutField(out + regrec::kName, r.name) || !PutField(out + regrec::kFolder, r.folder)) return false;
    krbo::PutLe32(out + regrec::kIdLow, r.id.Low);
    krbo::PutLe32(out + regrec::kIdHigh, r.id.High);
    krbo::PutLe32(out + regrec::kPageCount, static_cast<uint32_t>(r.pageCount));
    krbo::PutLe32(out + regrec::kDeleted, static_cast<uint32_t>(r.deleted));
    krbo::PutLe32(out + regrec::kPresentation, static_cast<uint32_t>(r.presentation));
    memcpy(p, out, sizeof out);
    return true;
}

bool ParseIndexFile(std::span<const uint8_t> bytes, std::vector<OfficeIndexRecord>* records) {
    records->clear();
    if (bytes.size() < kRegisterHeaderSize || memcmp(bytes.data(), kRegisterMark, 11) != 0) return false;
    const uint32_t count = krbo::GetLe32(bytes.data() + 12);
    const size_t whole = (bytes.size() - kRegisterHeaderSize) / kRegisterRecordSize;
    // The smaller number wins: a header count of 5 over bytes for 3 whole records gives 3.
    const size_t n = count < whole ? count : whole;
    records->reserve(n);
    for (size_t i = 0; i < n; ++i) records->push_back(DecodeIndexRecord(bytes.data() + kRegisterHeaderSize + i * kRegisterRecordSize));
    return true;
}

