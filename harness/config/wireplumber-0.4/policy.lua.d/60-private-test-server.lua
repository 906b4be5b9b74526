-- The private test server: no flatpak portal, device monitors or stored state.
bluetooth_policy.policy["use-persistent-storage"] = false
