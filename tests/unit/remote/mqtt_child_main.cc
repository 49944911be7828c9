// A process that opens the MQTT link to the broker given as its argument, writes "connected"
// on standard output and waits to be killed.
#include <unistd.h>

#include <cstdio>

#include "remote/mqtt_link.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  keelbox::remote::MqttLink link;
  keelbox::remote::MqttSettings settings;
  settings.servers = {argv[1]};
  settings.client_id = "keelbox-kill-child";
  if (!link.Start(settings)) return 1;
  std::puts("connected");
  std::fflush(stdout);
  for (;;) ::pause();
}
