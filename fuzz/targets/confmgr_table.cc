// "confmgr.json", the platform-managed table of configuration files: loaded from its place below
// a scratch base folder, then every listed file read beneath that base.

#include "brantle/confmgr/config_file_store.h"
#include "common/fs/atomic_file.h"
#include "fuzz/support/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceLog();
  fuzz::WriteScratchFile("components/ostrel/config/settings.json", "{\"level\":1}");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static common::fs::RealAtomicWriter writer;
  const std::string path =
      fuzz::WriteScratchFile("components/brantle/common/confmgr.json", fuzz::AsText(data, size));
  brantle::confmgr::ConfigCache cache;
  auto loaded = brantle::confmgr::NewConfigStoreFromFile(path, writer.writer, cache);
  (void)loaded.store->ManagedComponents();
  (void)loaded.store->GetComponentConfigs();
  return 0;
}
