// A library in a plug-in folder that exports none of the plug-in functions.
extern "C" __attribute__((visibility("default"))) int test_plugin_unrelated() { return 7; }
