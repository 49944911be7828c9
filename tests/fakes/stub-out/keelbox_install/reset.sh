# Stub package script: records its arguments and succeeds.
if [ -n "${KEELBOX_STUB_LOG:-}" ]; then
  line=reset.sh
  for a in "$@"; do line+=$'\t'$a; done
  printf '%s\n' "$line" >>"$KEELBOX_STUB_LOG"
fi
exit 0
