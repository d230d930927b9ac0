#pragma once
// Video geometry of each room kind (unit size, unit grid, quantiser, read
// from the program's INI file), the unit-grid picture and the one picture
// scaler of the media client.

#include <cstdint>
#include <vector>

// Room kind; also the name of the INI section that holds its geometry.
enum VentrelType : uint8_t { Harlund = 0, Quenby = 1, Moraine = 2, Ostrel = 3 };

struct AvImageParam {
    int32_t nMainWidth;   // unit width x columns
    int32_t nMainHeight;  // unit height x rows
    int32_t nTransWidth;  // a seat sends its video at the unit size
    int32_t nTransHeight;
    int32_t nMinWidth;   // AvImageWidth
    int32_t nMinHeight;  // AvImageHeight
    int32_t nQuantVal;   // AvQuantVal
};

void InitAvImageTable();
void FreeAvImageTable();
int single_ByTypeGetVedioMainWH(int type, int* width, int* height);
int single_ByTypeGetVedioMinWH(int type, int* width, int* height);
int single_ByTypeGetVedioTransWH(int type, int* width, int* height);
int single_ByTypeGetVedioQV(int type, int* quant);

// Splits a unit count into the most nearly square grid; false below 1.
bool SplitUnitGrid(int count, int* columns, int* rows);

// Geometry of the "Config" section (defaults 144 x 180, 15 units, quantiser 160).
bool LoadConfigAvImageParam(AvImageParam* param);
// 24 bits per pixel for every known type, 0 for type 32 and above.
int single_ByTypeGetVedioBits(int type);
// Units of a room kind (14 for an unknown kind).
int GetUnitCountByType(int type);

class CKRUnitImage {
public:
    CKRUnitImage() = default;
    void SetImage(int totalWidth, int totalHeight, int unitWidth, int unitHeight, unsigned char* picture);
    int GetUnitRGB24(unsigned char* dst, int unit) const;
    int GetUnitRGB32(unsigned char* dst, int unit) const;

    // Unit allocation: first free unit from 4 (or from 0), marked in use; -1 when none.
    int AllocUnit(bool fromZero = false);
    void FreeUnit(int unit);
    bool ClaimUnit(int unit);
    bool IsUnitUsed(int unit) const;
    // Fills one unit of a 24-bit composite from a unit-sized picture.
    int SetUnitRGB24(const unsigned char* src, int unit);
    int SetUnitRGB24(const unsigned char* src, int column, int row);
    int ClearUnitRGB24(int unit);

    int Columns() const { return m_nCols; }
    int Rows() const { return m_nRows; }

private:
    int CopyUnit(unsigned char* dst, int unit, int bpp) const;

    int m_nUnitWidth = 0;
    int m_nUnitHeight = 0;
    int m_nCols = 0;
    int m_nRows = 0;
    int m_nTotalWidth = 0;
    int m_nTotalHeight = 0;
    unsigned char* m_pPicture = nullptr;
    std::vector<unsigned char> m_used;
};

struct BmpZoomParam {
    int32_t nSrcWidth;
    int32_t nSrcHeight;
    const unsigned char* pSrcData;
    int32_t nDstWidth;
    int32_t nDstHeight;
    unsigned char* pDstData;  // nDstWidth x nDstHeight x nBits / 8 bytes
    int32_t nBits;            // 24
    uint8_t byQuality;        // 1 Lanczos, 0 fast bilinear
    uint8_t byConvert;        // 1 NV12 -> I420, 0 RGB24 -> RGB24
};

// 1 on success, 0 on failure. The scaling context is kept per thread and
// reused while sizes, formats and filter stay the same.
int BmpZoom(BmpZoomParam param);

// Uncompressed BMP files: rows bottom-up, padded to 4 bytes; a grey
// palette for 8 bits per pixel. Pixel data in and out is tightly packed.
bool WriteBmpFile(const char* path, const unsigned char* data, int width, int height, int bits);
bool ReadBmpFile(const char* path, std::vector<unsigned char>* data, int* width, int* height, int* bits);
