<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>CAboutDlg</name>
    <message>
        <source>Closes this box</source>
        <translation>关闭此窗口</translation>
    </message>
</context>
<context>
    <name>CLumoraDlg</name>
    <message>
        <source>Serial number</source>
        <translation>序列号</translation>
    </message>
    <message>
        <source>The serial number of the inserted token, shown by step 1</source>
        <translation>已插入令牌的序列号，由第 1 步显示</translation>
    </message>
    <message>
        <source>Reads the token and registers its certificate with the unlock service</source>
        <translation>读取令牌并向解锁服务注册其证书</translation>
    </message>
    <message>
        <source>Service code</source>
        <translation>服务码</translation>
    </message>
    <message>
        <source>The six-character service code from the help desk</source>
        <translation>服务台提供的六位服务码</translation>
    </message>
    <message>
        <source>Sends the service code and lets you choose a new user PIN</source>
        <translation>发送服务码，然后设置新的用户 PIN 码</translation>
    </message>
    <message>
        <source>What the unlock service answered</source>
        <translation>解锁服务的答复</translation>
    </message>
    <message>
        <source>Ends the program</source>
        <translation>退出程序</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>状态</translation>
    </message>
    <message>
        <source>What the program is doing, or how the last step ended and what to do next</source>
        <translation>程序正在执行的操作，或上一步的结果及下一步该做什么</translation>
    </message>
</context>
<context>
    <name>CNewUserPin</name>
    <message>
        <source>New user PIN</source>
        <translation>新用户 PIN 码</translation>
    </message>
    <message>
        <source>4 to 16 characters</source>
        <translation>4 至 16 个字符</translation>
    </message>
    <message>
        <source>New user PIN again</source>
        <translation>再次输入新用户 PIN 码</translation>
    </message>
    <message>
        <source>The same PIN once more</source>
        <translation>再输入一次同一 PIN 码</translation>
    </message>
</context>
<context>
    <name>Dialogs</name>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <source>About Korvan Lumora </source>
        <translation>关于 Korvan Lumora </translation>
    </message>
    <message>
        <source>Enter no more than %1 characters.</source>
        <translation>最多输入 %1 个字符。</translation>
    </message>
</context>
<context>
    <name>Outcome</name>
    <message>
        <source>No token was found.</source>
        <translation>未找到令牌。</translation>
    </message>
    <message>
        <source>Plug in the token and press the button again.</source>
        <translation>请插入令牌，然后再次点击该按钮。</translation>
    </message>
    <message>
        <source>More than one token is plugged in.</source>
        <translation>插入了多个令牌。</translation>
    </message>
    <message>
        <source>Unplug all but the blocked token and press the button again.</source>
        <translation>请只保留被锁定的令牌，拔出其他令牌，然后再次点击该按钮。</translation>
    </message>
    <message>
        <source>The computer ran out of memory.</source>
        <translation>计算机内存不足。</translation>
    </message>
    <message>
        <source>Close other programs and try again.</source>
        <translation>请关闭其他程序后重试。</translation>
    </message>
    <message>
        <source>The token could not be read.</source>
        <translation>无法读取令牌。</translation>
    </message>
    <message>
        <source>Unplug the token, plug it in again and press the button again.</source>
        <translation>请拔出令牌后重新插入，然后再次点击该按钮。</translation>
    </message>
    <message>
        <source>The unlock service refused the request (its error number %1).</source>
        <translation>解锁服务拒绝了请求（其错误编号为 %1）。</translation>
    </message>
    <message>
        <source>The unlock service refused the request with an error number this tool does not know.</source>
        <translation>解锁服务以本工具无法识别的错误编号拒绝了请求。</translation>
    </message>
    <message>
        <source>Ask the help desk what to do.</source>
        <translation>请向服务台咨询如何处理。</translation>
    </message>
    <message>
        <source>Cancelled: the unlock service was not waited for. The token is unchanged.</source>
        <translation>已取消：未等待解锁服务的答复。令牌未被更改。</translation>
    </message>
    <message>
        <source>Press the button again when you are ready.</source>
        <translation>准备好后请再次点击该按钮。</translation>
    </message>
    <message>
        <source>Step 1 was not done since the program started.</source>
        <translation>程序启动后尚未执行第 1 步。</translation>
    </message>
    <message>
        <source>Press Generate Challenge Code first, then Unlock.</source>
        <translation>请先点击“生成挑战码”，再点击“解锁”。</translation>
    </message>
    <message>
        <source>The unlock service at %1 cannot be reached.</source>
        <translation>无法连接位于 %1 的解锁服务。</translation>
    </message>
    <message>
        <source>Check the network connection and the host setting.</source>
        <translation>请检查网络连接和服务器地址设置。</translation>
    </message>
    <message>
        <source>The unlock service did not answer in time.</source>
        <translation>解锁服务未及时答复。</translation>
    </message>
    <message>
        <source>Try again later; the help desk can check the service.</source>
        <translation>请稍后重试；服务台可以检查该服务。</translation>
    </message>
    <message>
        <source>The unlock service&apos;s identity could not be verified, or it speaks no TLS version this tool accepts.</source>
        <translation>无法验证解锁服务的身份，或其不支持本工具接受的任何 TLS 版本。</translation>
    </message>
    <message>
        <source>Tell the help desk; the details are in the trace file %1.</source>
        <translation>请联系服务台；详细信息见跟踪日志文件 %1。</translation>
    </message>
    <message>
        <source>The connection to the unlock service broke off.</source>
        <translation>与解锁服务的连接已中断。</translation>
    </message>
    <message>
        <source>Try again.</source>
        <translation>请重试。</translation>
    </message>
    <message>
        <source>The unlock service&apos;s reply could not be understood.</source>
        <translation>无法识别解锁服务的答复。</translation>
    </message>
    <message>
        <source>Tell the help desk.</source>
        <translation>请联系服务台。</translation>
    </message>
    <message>
        <source>The exchange with the unlock service failed (error code %1).</source>
        <translation>与解锁服务的通信失败（错误码 %1）。</translation>
    </message>
    <message>
        <source>Try again; if it fails again, tell the help desk.</source>
        <translation>请重试；如果仍然失败，请联系服务台。</translation>
    </message>
    <message>
        <source>a general error</source>
        <translation>一般错误</translation>
    </message>
    <message>
        <source>the function failed</source>
        <translation>函数执行失败</translation>
    </message>
    <message>
        <source>a device error</source>
        <translation>设备错误</translation>
    </message>
    <message>
        <source>the device ran out of memory</source>
        <translation>设备内存不足</translation>
    </message>
    <message>
        <source>the token was removed</source>
        <translation>令牌已被拔出</translation>
    </message>
    <message>
        <source>the PIN is incorrect</source>
        <translation>PIN 码不正确</translation>
    </message>
    <message>
        <source>the PIN has characters the token does not take</source>
        <translation>PIN 码含有令牌不接受的字符</translation>
    </message>
    <message>
        <source>the PIN is too short or too long for the token</source>
        <translation>PIN 码长度不符合令牌要求</translation>
    </message>
    <message>
        <source>the PIN has expired</source>
        <translation>PIN 码已过期</translation>
    </message>
    <message>
        <source>the PIN is locked</source>
        <translation>PIN 码已锁定</translation>
    </message>
    <message>
        <source>the session is no longer valid</source>
        <translation>会话已失效</translation>
    </message>
    <message>
        <source>the token is not present</source>
        <translation>令牌不存在</translation>
    </message>
    <message>
        <source>The token holds no certificate.</source>
        <translation>令牌中没有证书。</translation>
    </message>
    <message>
        <source>Have a certificate put on the token first; the help desk can do it.</source>
        <translation>请先将证书导入令牌；服务台可以协助完成。</translation>
    </message>
    <message>
        <source>The unlock service is not configured.</source>
        <translation>解锁服务尚未配置。</translation>
    </message>
    <message>
        <source>Set it in the settings file %1.</source>
        <translation>请在设置文件 %1 中进行配置。</translation>
    </message>
    <message>
        <source>The name %1 was not looked up in time.</source>
        <translation>未能及时解析名称 %1。</translation>
    </message>
    <message>
        <source>Check the network connection and try again.</source>
        <translation>请检查网络连接后重试。</translation>
    </message>
    <message>
        <source>The token is registered.</source>
        <translation>令牌已注册。</translation>
    </message>
    <message>
        <source>Give the help desk the serial number %1; they give you a six-character service code for step 2.</source>
        <translation>请将序列号 %1 告知服务台；服务台会提供用于第 2 步的六位服务码。</translation>
    </message>
    <message>
        <source>The token refused the request (%1).</source>
        <translation>令牌拒绝了请求（%1）。</translation>
    </message>
    <message>
        <source>The service code must have six characters.</source>
        <translation>服务码必须为六个字符。</translation>
    </message>
    <message>
        <source>Type the code the help desk gave you, then press Unlock.</source>
        <translation>请输入服务台提供的服务码，然后点击“解锁”。</translation>
    </message>
    <message>
        <source>The token did not take the unlock command.</source>
        <translation>令牌未接受解锁指令。</translation>
    </message>
    <message>
        <source>Unplug the token, plug it in again and press Unlock again.</source>
        <translation>请拔出令牌后重新插入，然后再次点击“解锁”。</translation>
    </message>
    <message>
        <source>The token did not take the unlock command; nothing was changed.</source>
        <translation>令牌未接受解锁指令；未做任何更改。</translation>
    </message>
    <message>
        <source>Nothing was changed; the token is still blocked.</source>
        <translation>未做任何更改；令牌仍处于锁定状态。</translation>
    </message>
    <message>
        <source>Press Unlock again to choose a PIN.</source>
        <translation>请再次点击“解锁”以设置 PIN 码。</translation>
    </message>
    <message>
        <source>The token did not take the unlock command (%1).</source>
        <translation>令牌未接受解锁指令（%1）。</translation>
    </message>
    <message>
        <source>The token refused the new PIN (%1).</source>
        <translation>令牌拒绝了新的 PIN 码（%1）。</translation>
    </message>
    <message>
        <source>Ask the help desk for a new service code and unlock again.</source>
        <translation>请向服务台申请新的服务码，然后重新解锁。</translation>
    </message>
    <message>
        <source>The token&apos;s user PIN is now the new PIN.</source>
        <translation>令牌的用户 PIN 码已更新为新的 PIN 码。</translation>
    </message>
    <message>
        <source>The token can be used again.</source>
        <translation>令牌可以重新使用了。</translation>
    </message>
</context>
<context>
    <name>Progress</name>
    <message>
        <source>Looking for the token...</source>
        <translation>正在查找令牌……</translation>
    </message>
    <message>
        <source>Reading the certificate...</source>
        <translation>正在读取证书……</translation>
    </message>
    <message>
        <source>Looking up the unlock service... %1 s</source>
        <translation>正在查找解锁服务…… %1 秒</translation>
    </message>
    <message>
        <source>Contacting the unlock service... %1 s</source>
        <translation>正在连接解锁服务…… %1 秒</translation>
    </message>
    <message>
        <source>Securing the connection... %1 s</source>
        <translation>正在建立安全连接…… %1 秒</translation>
    </message>
    <message>
        <source>Sending the request to the unlock service... %1 s</source>
        <translation>正在向解锁服务发送请求…… %1 秒</translation>
    </message>
    <message>
        <source>Waiting for the unlock service&apos;s answer... %1 s</source>
        <translation>正在等待解锁服务的答复…… %1 秒</translation>
    </message>
    <message>
        <source>Working with the token...</source>
        <translation>正在操作令牌……</translation>
    </message>
    <message>
        <source>Setting the new PIN...</source>
        <translation>正在设置新的 PIN 码……</translation>
    </message>
    <message>
        <source>Telling the unlock service the outcome... %1 s</source>
        <translation>正在向解锁服务报告结果…… %1 秒</translation>
    </message>
</context>
<context>
    <name>Strings</name>
    <message>
        <source>&amp;About Korvan Lumora ...</source>
        <translation>关于 Korvan Lumora(&amp;A)...</translation>
    </message>
    <message>
        <source>Step 1: Insert Korvan Token and generate Challenge Code</source>
        <translation>第 1 步：插入 Korvan 令牌并生成挑战码</translation>
    </message>
    <message>
        <source>Step2:  Input Response Code</source>
        <translation>第 2 步：输入响应码</translation>
    </message>
    <message>
        <source>Generate Challenge Code</source>
        <translation>生成挑战码</translation>
    </message>
    <message>
        <source>Unlock</source>
        <translation>解锁</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>退出</translation>
    </message>
    <message>
        <source>Error, can not load PKCS#11 library!</source>
        <translation>错误：无法加载 PKCS#11 库！</translation>
    </message>
    <message>
        <source>Error PKCS#11 library!</source>
        <translation>错误：PKCS#11 库异常！</translation>
    </message>
    <message>
        <source>Error, can not initialize PKCS#11 library!</source>
        <translation>错误：无法初始化 PKCS#11 库！</translation>
    </message>
    <message>
        <source>Please insert USB key!</source>
        <translation>请插入 USB 令牌！</translation>
    </message>
    <message>
        <source>Error, not enough memory!</source>
        <translation>错误：内存不足！</translation>
    </message>
    <message>
        <source>Error, can not get token correctly!</source>
        <translation>错误：无法正确读取令牌！</translation>
    </message>
    <message>
        <source>Please input Service Code!</source>
        <translation>请输入服务码！</translation>
    </message>
    <message>
        <source>Error, unlock failed with PKCS#11 code: 0x%08X!</source>
        <translation>错误：解锁失败，PKCS#11 错误码：0x%08X！</translation>
    </message>
    <message>
        <source>Unlock success! </source>
        <translation>解锁成功！ </translation>
    </message>
    <message>
        <source>Developed by the Korvan Lumora developers</source>
        <translation>由 Korvan Lumora 开发者开发</translation>
    </message>
    <message>
        <source>Copyright (C) 2026 Korvan Lumora developers</source>
        <translation>版权所有 (C) 2026 Korvan Lumora 开发者</translation>
    </message>
    <message>
        <source>Please input User PIN!</source>
        <translation>请输入用户 PIN 码！</translation>
    </message>
    <message>
        <source>Input User PIN</source>
        <translation>输入用户 PIN 码</translation>
    </message>
    <message>
        <source>Input User PIN:</source>
        <translation>用户 PIN 码：</translation>
    </message>
    <message>
        <source>Confirm User PIN:</source>
        <translation>确认用户 PIN 码：</translation>
    </message>
    <message>
        <source>Confirm PIN is different from Input!</source>
        <translation>两次输入的 PIN 码不一致！</translation>
    </message>
    <message>
        <source>not support much key</source>
        <translation>不支持同时插入多个令牌</translation>
    </message>
    <message>
        <source>No certificate, please import certificate</source>
        <translation>没有证书，请先导入证书</translation>
    </message>
    <message>
        <source>Reply Code</source>
        <translation>返回信息</translation>
    </message>
    <message>
        <source>Error, can not connect to Server!</source>
        <translation>错误：无法连接到服务器！</translation>
    </message>
    <message>
        <source>Connection error, please unplug the token and re-execute the unlock processing.</source>
        <translation>连接错误，请拔出令牌后重新执行解锁操作。</translation>
    </message>
    <message>
        <source>Error in the settings: %s</source>
        <translation>设置有误：%s</translation>
    </message>
    <message>
        <source>The unlock service is not configured: %s</source>
        <translation>解锁服务尚未配置：%s</translation>
    </message>
    <message>
        <source>4 to 16 characters</source>
        <translation>4 至 16 个字符</translation>
    </message>
</context>
<context>
    <name>platform::CDialog</name>
    <message>
        <source>Program icon</source>
        <translation>程序图标</translation>
    </message>
    <message>
        <source>&amp;Close</source>
        <translation>关闭(&amp;C)</translation>
    </message>
</context>
</TS>
