/*
 * Runs the download with the shipped limits and exits with its status.
 */
#include "download.hpp"

int main(int argc, char** argv) { return app::download_main(argc, argv, app::shipped_limits()); }
