/*
 * Passes the command line to runGui and returns its result as exit status.
 */
#include "qt/GuiApp.h"

int main(int argc, char** argv) {
    return zel::qt::runGui(argc, argv);
}
