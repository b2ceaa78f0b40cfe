set -eu
umask 077
export PATH=/usr/bin:/bin:/usr/sbin:/sbin LANG=C LC_ALL=C
module_path=(/usr/lib/x86_64-linux-gnu/zsh/$ZSH_VERSION)
zmodload zsh/system
zmodload zsh/stat
sysopen -r -o nonblock,nofollow -u 3 '/tmp/Quenlith-removal-6f1c1e2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b/Quenlith Maintenance.pkg'
zstat -H sourceMetadata -f 3
(( (sourceMetadata[mode] & 8#170000) == 8#100000 && sourceMetadata[uid] == 1000 && sourceMetadata[nlink] == 1 && (sourceMetadata[mode] & 8#22) == 0 && sourceMetadata[size] == 123456789 ))
updateStage=$(/usr/bin/mktemp -d /tmp/Quenlith-pkg.XXXXXXXX)
removalInstalled=0
trap '
    installResult=$?
    /bin/rm -f -- "$updateStage/Quenlith.pkg" "$updateStage/PackageInfo" || installResult=74
    /bin/rmdir -- "$updateStage" || installResult=74
    if (( removalInstalled == 1 && installResult != 0 )); then installResult=76; fi
    exit $installResult
' EXIT
/bin/dd bs=1048576 count=118 <&3 > "$updateStage/Quenlith.pkg" 2>/dev/null
exec 3<&-
[[ $(/usr/bin/stat -c %s "$updateStage/Quenlith.pkg") == 123456789 ]]
updateDigest=$(/usr/bin/openssl dgst -sha256 -r "$updateStage/Quenlith.pkg")
[[ ${updateDigest%% *} == 0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0 ]]
updateSignature=$(/usr/lib/quenlith/tools/pkgutil --check-signature "$updateStage/Quenlith.pkg")
updateLeaf=0
for updateLine in "${(@f)updateSignature}"; do
    if [[ $updateLine == '    1. Developer ID Installer: '*' (7QK2M5ZR9W)' ]]; then updateLeaf=$((updateLeaf + 1)); fi
done
(( updateLeaf == 1 ))
updateInventory=$(/usr/lib/quenlith/tools/xar -tf "$updateStage/Quenlith.pkg")
[[ $updateInventory == $'PackageInfo
Scripts' || $updateInventory == $'Scripts
PackageInfo' ]]
/usr/lib/quenlith/tools/xar -xf "$updateStage/Quenlith.pkg" -C "$updateStage" PackageInfo
[[ -f "$updateStage/PackageInfo" && ! -L "$updateStage/PackageInfo" ]]
/bin/chmod 600 "$updateStage/PackageInfo"
[[ $(/usr/bin/xmllint --nonet --xpath 'string(/pkg-info/@identifier)' "$updateStage/PackageInfo") == com.quenlith.pkg.policy-removal ]]
[[ $(/usr/bin/xmllint --nonet --xpath 'count(/pkg-info/payload)' "$updateStage/PackageInfo") == 0 ]]
/usr/lib/quenlith/tools/installer -pkg "$updateStage/Quenlith.pkg" -target / >/dev/null 2>&1
removalInstalled=1
! /usr/lib/quenlith/tools/launchctl print system/com.quenlith.policyd >/dev/null 2>&1 || exit 1
[[ ! -e '/usr/libexec/com.quenlith.policyd' && ! -L '/usr/libexec/com.quenlith.policyd' ]]
[[ ! -e '/etc/quenlith/LaunchDaemons/com.quenlith.policyd.plist' && ! -L '/etc/quenlith/LaunchDaemons/com.quenlith.policyd.plist' ]]
[[ ! -e '/var/lib/Quenlith' && ! -L '/var/lib/Quenlith' ]]
[[ ! -e '/opt/Quenlith.app' && ! -L '/opt/Quenlith.app' ]]
[[ ! -e '/var/lib/Quenlith Runtime' && ! -L '/var/lib/Quenlith Runtime' ]]
receiptStatus=0; /usr/lib/quenlith/tools/pkgutil --pkg-info 'com.quenlith.pkg.policy-service' >/dev/null 2>&1 || receiptStatus=$?
if (( receiptStatus == 0 )); then /usr/lib/quenlith/tools/pkgutil --forget 'com.quenlith.pkg.policy-service' >/dev/null; elif (( receiptStatus != 1 )); then exit $receiptStatus; fi
receiptStatus=0; /usr/lib/quenlith/tools/pkgutil --pkg-info 'com.quenlith.pkg.policy-service' >/dev/null 2>&1 || receiptStatus=$?
(( receiptStatus == 1 ))
receiptStatus=0; /usr/lib/quenlith/tools/pkgutil --pkg-info 'com.quenlith.pkg.policy-removal' >/dev/null 2>&1 || receiptStatus=$?
if (( receiptStatus == 0 )); then /usr/lib/quenlith/tools/pkgutil --forget 'com.quenlith.pkg.policy-removal' >/dev/null; elif (( receiptStatus != 1 )); then exit $receiptStatus; fi
receiptStatus=0; /usr/lib/quenlith/tools/pkgutil --pkg-info 'com.quenlith.pkg.policy-removal' >/dev/null 2>&1 || receiptStatus=$?
(( receiptStatus == 1 ))
receiptStatus=0; /usr/lib/quenlith/tools/pkgutil --pkg-info 'com.quenlith.pkg.application' >/dev/null 2>&1 || receiptStatus=$?
if (( receiptStatus == 0 )); then /usr/lib/quenlith/tools/pkgutil --forget 'com.quenlith.pkg.application' >/dev/null; elif (( receiptStatus != 1 )); then exit $receiptStatus; fi
receiptStatus=0; /usr/lib/quenlith/tools/pkgutil --pkg-info 'com.quenlith.pkg.application' >/dev/null 2>&1 || receiptStatus=$?
(( receiptStatus == 1 ))
receiptStatus=0; /usr/lib/quenlith/tools/pkgutil --pkg-info 'com.quenlith.pkg.product' >/dev/null 2>&1 || receiptStatus=$?
if (( receiptStatus == 0 )); then /usr/lib/quenlith/tools/pkgutil --forget 'com.quenlith.pkg.product' >/dev/null; elif (( receiptStatus != 1 )); then exit $receiptStatus; fi
receiptStatus=0; /usr/lib/quenlith/tools/pkgutil --pkg-info 'com.quenlith.pkg.product' >/dev/null 2>&1 || receiptStatus=$?
(( receiptStatus == 1 ))