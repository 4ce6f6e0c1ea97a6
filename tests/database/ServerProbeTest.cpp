// Where the login's probe connects: the database name split as the client library
// splits it.
#include "database/ServerProbe.h"

#include <gtest/gtest.h>

#include <string>

namespace database {
namespace {

TEST(ServerAddressOf, SplitsTheDatabaseNameAsTheClientLibraryDoes) {
  struct Case {
    const char* name;
    const char* server;  // ServerAddress::Text(), or nullptr: no probe
  } cases[] = {
      {"dbhost:/srv/db/installation.fdb", "dbhost:3050"},
      {"dbhost:C:/Data/INSTALL.GDB", "dbhost:3050"},  // a Windows path on the server
      {"10.0.0.5/3051:/srv/db.fdb", "10.0.0.5:3051"},
      {"dbhost/03051:/srv/db.fdb", "dbhost:3051"},
      {"dbhost/gds_db:/srv/db.fdb", "dbhost:3050"},
      {"[::1]:/srv/db.fdb", "[::1]:3050"},
      {"[fe80::1%eth0]/3052:/srv/db.fdb", "[fe80::1%eth0]:3052"},
      {"[10.0.0.5]:/srv/db.fdb", "10.0.0.5:3050"},
      {"dbhost:port:/srv/db.fdb", "dbhost:3050"},  // the node ends at the first colon
      // No server, or one whose port the library finds by means not known here.
      {"/srv/db/installation.fdb", nullptr},  // local
      {":/srv/db.fdb", nullptr},              // an empty Location: no node
      {"dbhost:", nullptr},                   // no file
      {"C:/Data/INSTALL.GDB", nullptr},       // a drive letter
      {"dbhost/fb_other:/srv/db.fdb", nullptr},
      {"dbhost/0:/srv/db.fdb", nullptr},
      {"dbhost/65536:/srv/db.fdb", nullptr},
      {"/3050:/srv/db.fdb", nullptr},
      {"[::1]", nullptr},
      {"[::1:/srv/db.fdb", nullptr},
      {"inet://dbhost:/srv/db.fdb", nullptr},
      {"\\\\dbhost\\srv\\db.fdb", nullptr},
  };
  for (const Case& c : cases) {
    const auto server = ServerAddressOf(c.name);
    if (c.server == nullptr) {
      EXPECT_FALSE(server) << c.name << " -> " << server->Text();
    } else {
      ASSERT_TRUE(server) << c.name;
      EXPECT_EQ(server->Text(), c.server) << c.name;
    }
  }
}

}  // namespace
}  // namespace database
