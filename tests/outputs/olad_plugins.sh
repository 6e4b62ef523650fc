# Sourced by the tests that run OLA's daemon: its plugins, every one off but
# those named (none may look for hardware on the test machine).
#
#   olad_only_plugins CONFIG_DIR PLUGIN...    (e131, artnet, ...)
olad_only_plugins() {
  local config=$1 plugin
  shift
  for plugin in artnet dummy dmx4linux e131 espnet ftdidmx gpio karate kinet milinst nanoleaf opendmx \
    openpixelcontrol osc pathport renard sandnet shownet spi stageprofi uartdmx usbdmx usbserial; do
    case " $* " in *" $plugin "*) continue ;; esac
    echo "enabled = false" >"$config/ola-$plugin.conf"
  done
}
