#!/bin/sh
# Link launcher for Kestrune.dll: runs the link command with SOURCE_DATE_EPOCH
# read from the file that the build keeps (see Reproducible.cmake), so ld
# stamps the image with the source's time. An empty file leaves the
# environment as it is.
epoch_file=$1
shift
epoch=$(cat "$epoch_file" 2>/dev/null) || epoch=
if [ -n "$epoch" ]; then
  SOURCE_DATE_EPOCH=$epoch
  export SOURCE_DATE_EPOCH
fi
exec "$@"
