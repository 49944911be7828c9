# Stub package script: records its arguments and succeeds.
if [ -n "${KEELBOX_STUB_LOG:-}" ]; then
  line=reset.sh
  for a in "$@"; do line+=$'\t'$a; done
  printf '%s\n' "$line" >>"$KEELBOX_STUB_LOG"
fi
[ -n "${KEELBOX_STUB_DELAY:-}" ] && sleep "$KEELBOX_STUB_DELAY"
exit 0
