#!/bin/sh
# The device's application-stop script. The simulated device runs no
# applications: the run is recorded and the profile's exit status returned.
. /run/devsim/settings
echo "killapps $DEVSIM_KILLAPPS_STATUS" >/run/devsim/ctl
exit "$DEVSIM_KILLAPPS_STATUS"
