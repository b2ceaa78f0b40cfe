// Says hello to the native host once, as the product's extension does when it starts.
const port = chrome.runtime.connectNative("com.quenlith.browser");
port.postMessage({
  v: 4,
  op: "hello",
  profile: "profile-1",
  extension_version: "1.38.0",
  connection_role: "data",
  capabilities: {native_messaging: true, tab_events: true, content_script: true,
                 private_access: "granted", site_access: "unknown"}
});
