#pragma once
// Editing lesson files: key search for editing, merge, cut, check and the
// conversion of old version-1000 files.

#include <cstdint>
#include <string>

#include "EduFileOps.h"

struct EditKey {
    bool found = false;
    int64_t offset = 0;    // start of the key record's head
    uint32_t index = 0;    // record index of the key
    uint32_t audioMs = 0;  // audio before the key
};

// The first record at or after p % of PackCnt where an edit may start: a
// stream record (kind 4) or a video record of kind 1, 3 or 5 that begins with
// an SPS. False when the start lies past the last record or the image has no
// head; success without a key leaves key->found false.
bool FindEditKey(uint32_t p, EduImage& image, EditKey* key);

// Appends every source of `list` ("|"-separated names in `folder`) from its
// first key record on into `destination`. Each destination (merge, cut,
// conversion) is written under a temporary name in its folder and renamed
// into place when complete; one that names a source is refused. Each source
// is repaired first (a torn tail cut, a damaged span with whole records
// after it left out). Sources are deleted only after the destination is in
// place; on any failure (a source of another layout, unreadable, ...) every
// source is kept and no destination made. 1 or 0.
int MergeLessonFiles(const std::string& folder, const std::string& destination, const std::string& list);

// Copies the records between the key records at `start` % and `end` % of
// `source` into `destination`. 1, 0, or -1 when start is not below end.
int CutLessonFile(const std::string& source, const std::string& destination, int start, int end);

// Prints the head and walks the records of a lesson file ("-cef" after the
// repair). True when the file is of the current layout, the walk counted
// PackCnt records and no whole records follow a damaged one.
bool PrintEduFileHeader(const char* path);

// "-cef": repair (a torn tail cut, a damaged span with whole records after
// it left out, with the bytes dropped printed), then print and check.
bool CheckEduFile(const char* path);

// "-o2n": converts a version-1000 file into the current layout. The
// destination is removed unless every step succeeded.
bool ConvertOldToNew(const char* source, const char* destination);
