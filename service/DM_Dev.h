// The development data module: created at start-up and owned by the process, used
// by nothing in the service.
#pragma once

namespace service {

// Thread rule: main thread (created and destroyed by the process entry).
class TdmDev {
 public:
  TdmDev() { DataModuleCreate(); }
  ~TdmDev() { DataModuleDestroy(); }
  TdmDev(const TdmDev&) = delete;
  TdmDev& operator=(const TdmDev&) = delete;

 private:
  void DataModuleCreate() {}
  void DataModuleDestroy() {}
};

}  // namespace service
