// A shared library that loads but is no port plug-in: it exports a function, but not
// CreatePort. UdpportTest points udpport at it to check the message and exit status.
extern "C" __attribute__((visibility("default"))) int NotAPortPlugin();

extern "C" int NotAPortPlugin() { return 0; }
