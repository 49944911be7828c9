# Stub installer package script, read in by "bash -c '. ./keelbox_install_vault.sh <keys> ...'".
# Records its arguments after the two keys (never the keys) and ends with the status in
# $KEELBOX_STUB_DIR/keelbox_install_vault.sh.status (default 0).
if [ -n "${KEELBOX_STUB_LOG:-}" ]; then
  line=keelbox_install_vault.sh
  for a in "${@:3}"; do line+=$'\t'$a; done
  printf '%s\n' "$line" >>"$KEELBOX_STUB_LOG"
fi
[ -n "${KEELBOX_STUB_DELAY:-}" ] && sleep "$KEELBOX_STUB_DELAY"
echo "installer stub: stack deployed"
status_file=${KEELBOX_STUB_DIR:-/nonexistent}/keelbox_install_vault.sh.status
if [ -f "$status_file" ]; then exit "$(cat "$status_file")"; fi
exit 0
