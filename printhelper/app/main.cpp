// KRPrinterDocument PATH: prints PATH on the default printer; the exit code
// tells the outcome (see KRPrintHelper.h).
#include "KRPrintHelper.h"

int main(int argc, char** argv) {
    return krprint::PrinterDocumentMain(argc, argv);
}
