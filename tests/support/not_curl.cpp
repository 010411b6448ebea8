// A shared library named as libcurl is, with none of its functions: what a
// broken or foreign libcurl.so.4 found first on the library path looks like
// to the program.
extern "C" int dorivane_not_curl() { return 0; }
