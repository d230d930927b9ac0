#pragma once
// Small PDF files written by tests: pages of chosen sizes with a line of
// text and a frame, optionally a page object that is missing.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace krtest {

struct PdfPage {
    double width = 595;
    double height = 842;
    int rotate = 0;
    bool missing = false;  // the page tree points at an object that is not there
    int fill = -1;         // 0xRRGGBB: the whole page in that colour first
};

// Numbers `objs` from 1, adds the cross-reference table and a trailer with
// the catalog as object 1 (and the info dictionary as object `info`, if any).
inline std::string PdfFromObjects(const std::vector<std::string>& objs, int info = 0) {
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objs.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t o : offsets) {
        char line[32];
        snprintf(line, sizeof(line), "%010zu 00000 n \n", o);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R" +
           (info ? " /Info " + std::to_string(info) + " 0 R" : std::string()) + " >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

inline std::string MakePdf(const std::vector<PdfPage>& pages, const std::string& title = "") {
    std::vector<std::string> objs;
    // 1 catalog, 2 page tree, 3 font, 4 info, then two objects per page.
    std::string kids;
    std::vector<std::string> pageObjs;
    int next = 5;
    for (size_t i = 0; i < pages.size(); ++i) {
        const PdfPage& p = pages[i];
        const int pageNo = next++, contentNo = next++;
        kids += std::to_string(p.missing ? 900 + static_cast<int>(i) : pageNo) + " 0 R ";
        char box[96];
        snprintf(box, sizeof(box), "[0 0 %.3f %.3f]", p.width, p.height);
        char fill[96] = "";
        if (p.fill >= 0)
            snprintf(fill, sizeof(fill), "%.3f %.3f %.3f rg 0 0 %.3f %.3f re f ", ((p.fill >> 16) & 255) / 255.0,
                     ((p.fill >> 8) & 255) / 255.0, (p.fill & 255) / 255.0, p.width, p.height);
        const std::string content = std::string(fill) + "0 0 1 RG 4 w 20 20 " + std::to_string(p.width - 40) + " " +
                                    std::to_string(p.height - 40) + " re S BT /F1 24 Tf 40 " +
                                    std::to_string(p.height / 2) + " Td (Page " + std::to_string(i + 1) + ") Tj ET";
        pageObjs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox " + std::string(box) +
                           (p.rotate ? " /Rotate " + std::to_string(p.rotate) : std::string()) + " /Contents " +
                           std::to_string(contentNo) + " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
        pageObjs.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                           "\nendstream");
    }
    objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objs.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
    objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    objs.push_back(title.empty() ? "<< >>" : "<< /Title (" + title + ") >>");
    objs.insert(objs.end(), pageObjs.begin(), pageObjs.end());
    return PdfFromObjects(objs, 4);
}

inline void WritePdf(const std::string& path, const std::vector<PdfPage>& pages, const std::string& title = "") {
    std::ofstream(path, std::ios::binary) << MakePdf(pages, title);
}

}  // namespace krtest
