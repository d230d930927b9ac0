// Arbitrary register files through the reader: it never reads past the
// bytes, gives no more records than the header counts or the bytes hold,
// and every record whose paths fit writes back to what it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KRByteOrder.h"
#include "NoteOfficeViewManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<OfficeIndexRecord> records;
    if (!ParseIndexFile(std::span<const uint8_t>(data, size), &records)) {
        if (!records.empty()) abort();
        return 0;
    }
    const uint32_t count = krbo::GetLe32(data + 12);
    if (records.size() > count || kRegisterHeaderSize + records.size() * kRegisterRecordSize > size) abort();
    for (size_t i = 0; i < records.size(); ++i) {
        const OfficeIndexRecord& r = records[i];
        uint8_t b[kRegisterRecordSize];
        if (!EncodeIndexRecord(r, b)) continue;  // a field without its zero
        const OfficeIndexRecord again = DecodeIndexRecord(b);
        if (!(again.id == r.id) || again.name != r.name || again.folder != r.folder ||
            again.pageCount != r.pageCount || again.deleted != r.deleted || again.presentation != r.presentation)
            abort();
    }
    return 0;
}
