/*
 * Program entry point; the exit status is whatever RunTool returns.
 */
#include "skelmer/app/tool.h"

int main() { return skelmer::RunTool(); }
